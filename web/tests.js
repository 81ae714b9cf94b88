// The test types the page offers: for each, what it measures, the form fields with their
// defaults, and how the form's values become the page parameters the agent reads.
//
// Field kinds: 'number' (min/max checked before sending), 'text', 'select' (options),
// 'check' (a yes/no box), 'letters' (one box per letter, joined in order).

const kMs = 'ms';
// Raw TCP sessions or HTTP transfers, for the speed and efficiency tests alike.
const kTransportField = {
  key: 'transport',
  label: 'Transport',
  kind: 'select',
  value: 'socket',
  options: [['socket', 'Raw TCP'], ['http', 'HTTP']]
};

export const TESTS = [
  {
    type: 'speed',
    title: 'Speed',
    about: 'Download and upload over TCP: throughput, quality of service and round trip times.',
    chart: true,
    fields: [
      {
        key: 'testtime',
        label: 'Duration per direction',
        unit: kMs,
        kind: 'number',
        value: 8000,
        min: 1000,
        max: 600000
      },
      {key: 'dodownload', label: 'Download', kind: 'check', value: true},
      {key: 'doupload', label: 'Upload', kind: 'check', value: true},
      {
        key: 'sessions',
        label: 'TCP sessions (empty: the agent chooses)',
        kind: 'number',
        value: '',
        min: 1,
        max: 64,
        optional: true
      },
      kTransportField,
      {key: 'rttnumtests1', label: 'RTT tests before', kind: 'number', value: 3, min: 0, max: 100},
      {key: 'rttnumtests', label: 'RTT tests after', kind: 'number', value: 3, min: 0, max: 100},
    ],
    params(v) {
      const p = {
        testtime: v.testtime,
        dodownload: yes(v.dodownload),
        doupload: yes(v.doupload),
        downtype: v.transport,
        uptype: v.transport,
        rttnumtests1: v.rttnumtests1,
        rttnumtests: v.rttnumtests
      };
      if (v.sessions !== '')
        Object.assign(p, {displayspeed: 'end', numsockets: v.sessions, numusockets: v.sessions});
      return p;
    },
  },
  {
    type: 'efficiency',
    title: 'Efficiency',
    about: 'One download with round trip tests before and after: how well the line is used.',
    chart: true,
    fields: [
      {
        key: 'testtime',
        label: 'Duration',
        unit: kMs,
        kind: 'number',
        value: 8000,
        min: 1000,
        max: 600000
      },
      {key: 'numsockets', label: 'TCP sessions', kind: 'number', value: 2, min: 1, max: 64},
      kTransportField,
      {key: 'rttnumtests1', label: 'RTT tests before', kind: 'number', value: 3, min: 0, max: 100},
      {key: 'rttnumtests2', label: 'RTT tests after', kind: 'number', value: 2, min: 0, max: 100},
    ],
    params(v) {
      return {
        testtime: v.testtime,
        numsockets: v.numsockets,
        downtype: v.transport,
        uptype: v.transport,
        rttnumtests1: v.rttnumtests1,
        rttnumtests2: v.rttnumtests2
      };
    },
  },
  {
    type: 'capacity',
    title: 'Capacity',
    about: 'UDP streams at rising rates until packets are lost: the capacity of each direction.',
    chart: true,
    fields: [
      {
        key: 'udppacketsize',
        label: 'Packet size',
        unit: 'bytes',
        kind: 'number',
        value: 1000,
        min: 46,
        max: 1990
      },
      {
        key: 'udpinitialbandwidth',
        label: 'First download rate',
        unit: 'kB/s',
        kind: 'number',
        value: 1500,
        min: 1,
        max: 1000000
      },
      {
        key: 'udpinitialubandwidth',
        label: 'First upload rate',
        unit: 'kB/s',
        kind: 'number',
        value: 1500,
        min: 1,
        max: 1000000
      },
      {
        key: 'udpmaxbandwidth',
        label: 'Highest download rate (0: none)',
        unit: 'kB/s',
        kind: 'number',
        value: 6000,
        min: 0,
        max: 1000000
      },
      {
        key: 'udpmaxubandwidth',
        label: 'Highest upload rate (0: none)',
        unit: 'kB/s',
        kind: 'number',
        value: 6000,
        min: 0,
        max: 1000000
      },
      {key: 'confirmations', label: 'Confirmations', kind: 'number', value: 2, min: 1, max: 20},
      {
        key: 'losswait',
        label: 'Wait after a loss',
        unit: kMs,
        kind: 'number',
        value: 1000,
        min: 0,
        max: 60000
      },
      {
        key: 'significantloss',
        label: 'Significant loss',
        unit: '%',
        kind: 'number',
        value: 5,
        min: 0,
        max: 100
      },
      {
        key: 'noloss',
        label: 'No loss below',
        unit: '%',
        kind: 'number',
        value: 1,
        min: 0,
        max: 100
      },
      {key: 'dodownload', label: 'Download', kind: 'check', value: true},
      {key: 'doupload', label: 'Upload', kind: 'check', value: true},
    ],
    params(v) { return {...v, dodownload: yes(v.dodownload), doupload: yes(v.doupload)};},
  },
  {
    type: 'voip',
    title: 'VoIP',
    about: 'Simulated calls in both directions at once: jitter, loss, order and MOS, plus SIP.',
    fields: [
      {key: 'lines', label: 'Lines (calls)', kind: 'number', value: 1, min: 1, max: 1000},
      {
        key: 'simulationseconds',
        label: 'Duration',
        unit: 's',
        kind: 'number',
        value: 10,
        min: 1,
        max: 3600
      },
      {
        key: 'packetspersecond',
        label: 'Packets per second per line',
        kind: 'number',
        value: 50,
        min: 1,
        max: 10000
      },
      {
        key: 'bytesperpacket',
        label: 'Bytes per packet',
        kind: 'number',
        value: 160,
        min: 22,
        max: 32767
      },
      {
        key: 'discardms',
        label: 'Discard later than',
        unit: kMs,
        kind: 'number',
        value: 50,
        min: 0,
        max: 32767
      },
      {
        key: 'siptests',
        label: 'SIP',
        kind: 'letters',
        value: 'RIB',
        letters: [['R', 'REGISTER'], ['I', 'INVITE'], ['B', 'BYE'], ['F', 'ALG check']]
      },
      {
        key: 'siptype',
        label: 'SIP over',
        kind: 'select',
        value: 'udp',
        options: [['udp', 'UDP'], ['tcp', 'TCP']]
      },
      {key: 'rttnumtests', label: 'RTT tests', kind: 'number', value: 5, min: 0, max: 100},
      {key: 'dscp', label: 'DSCP', kind: 'number', value: 0, min: 0, max: 63},
    ],
    params(v) { return {...v};},
  },
  {
    type: 'firewall',
    title: 'Firewall',
    about: 'Asks the server to open ports and tries to reach each: which ports get through.',
    fields: [
      {
        key: 'tcp',
        label: 'TCP ports',
        kind: 'text',
        value: '1720, 5060-5061, 8443',
        placeholder: '80, 8000-8010'
      },
      {
        key: 'udp',
        label: 'UDP ports',
        kind: 'text',
        value: '3478, 5060-5061',
        placeholder: '5060-5061'
      },
      {key: 'attempts', label: 'Attempts per port', kind: 'number', value: 2, min: 1, max: 20},
      {
        key: 'timeout',
        label: 'Probe time-out',
        unit: kMs,
        kind: 'number',
        value: 2000,
        min: 100,
        max: 9999
      },
      {key: 'check', label: 'UDP time-out check', kind: 'check', value: false},
    ],
    params(v) { return {testports: firewallBlocks(v)};},
  },
  {
    type: 'route',
    title: 'Route',
    about: 'Traces the path between this machine and the server, hop by hop, in both directions.',
    fields: [
      {
        key: 'way',
        label: 'Trace',
        kind: 'select',
        value: 'both',
        options: [
          ['both', 'Both ways'], ['server', 'From the server to here'],
          ['client', 'From here to the server']
        ]
      },
      {key: 'pingsperhop', label: 'Pings per hop', kind: 'number', value: 4, min: 1, max: 30},
      {
        key: 'pingtimeout',
        label: 'Ping time-out',
        unit: kMs,
        kind: 'number',
        value: 2000,
        min: 100,
        max: 30000
      },
      {
        key: 'nodetimeout',
        label: 'Hop time-out',
        unit: kMs,
        kind: 'number',
        value: 1000,
        min: 100,
        max: 60000
      },
      {
        key: 'nullhop',
        label: 'Silent hops that end a trace',
        kind: 'number',
        value: 4,
        min: 1,
        max: 64
      },
    ],
    params(v) {
      const p = {
        pingsperhop: v.pingsperhop,
        pingtimeout: v.pingtimeout,
        nodetimeout: v.nodetimeout,
        nullhop: v.nullhop
      };
      if (v.way === 'client') Object.assign(p, {bidirectional: 'no', tracefrom: 'CLIENT'});
      // The agent has the server trace when tracefrom is empty; any other value than CLIENT
      // (SERVER, say) would leave it to this machine, with no address to trace to.
      if (v.way === 'server') Object.assign(p, {bidirectional: 'no'});
      return p;
    },
  },
  {
    type: 'dhcp',
    title: 'DHCP',
    about:
        'Asks, without taking an address, whether a DHCP server answers on this network segment.',
    fields: [
      {
        key: 'options',
        label: 'Options to request',
        kind: 'text',
        value: '1, 3, 6, 15',
        placeholder: '1, 3, 6, 15'
      },
      {key: 'retry', label: 'Retries', kind: 'number', value: 2, min: 0, max: 10},
      {
        key: 'timeo',
        label: 'Wait per attempt',
        unit: 's',
        kind: 'number',
        value: 4,
        min: 1,
        max: 60
      },
    ],
    params(v) {
      return {options: (v.options.match(/\d+/g) || []).join('+'), retry: v.retry, timeo: v.timeo};
    },
  },
];

function yes(b) { return b ? 'yes' : 'no'; }

// "80, 8000-8010" → [[80, 80], [8000, 8010]]; null when an item is not a port or a range.
export function portRanges(text) {
  const out = [];
  for (const item of text.split(/[\s,;]+/).filter(Boolean)) {
    const m = /^(\d{1,5})(?:-(\d{1,5}))?$/.exec(item);
    if (!m) return null;
    const a = Number(m[1]), b = Number(m[2] ?? m[1]);
    if (a < 1 || b < 1 || a > 65535 || b > 65535) return null;
    out.push([Math.min(a, b), Math.max(a, b)]);
  }
  return out;
}

function firewallBlocks(v) {
  const blocks = [];
  const tail = `/${v.attempts}/x/${v.timeout}/${v.check ? 'yes' : 'no'}`;
  for (const [a, b] of portRanges(v.tcp) || []) blocks.push(`${a}/${b}/tcp${tail}`);
  for (const [a, b] of portRanges(v.udp) || []) blocks.push(`${a}/${b}/udp${tail}`);
  return blocks.join('+');
}

// Checks a form's values against the fields; returns the first problem as text, or ''.
export function checkValues(test, v) {
  for (const f of test.fields) {
    if (f.kind !== 'number') continue;
    if (v[f.key] === '' && f.optional) continue;
    const n = Number(v[f.key]);
    if (v[f.key] === '' || !Number.isInteger(n) || n < f.min || n > f.max) {
      return `${f.label}: a whole number from ${f.min} to ${f.max}`;
    }
  }
  if (test.type === 'firewall') {
    const tcp = portRanges(v.tcp), udp = portRanges(v.udp);
    if (!tcp || !udp)
      return 'Ports: numbers from 1 to 65535 or ranges such as 8000-8010, separated by commas';
    if (!tcp.length && !udp.length) return 'Ports: give at least one TCP or UDP port';
  }
  if (test.type === 'dhcp' && (v.options.match(/\d+/g) || []).some((c) => Number(c) > 255)) {
    return 'Options: codes from 0 to 255';
  }
  if ((test.type === 'speed' || test.type === 'capacity') && !v.dodownload && !v.doupload) {
    return 'Choose download, upload or both';
  }
  return '';
}
