// Reading single messages: the header, the fields, key=value texts, the splitter, hex.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {buildRequest, getParam, hexToBytes, MessageSplitter, parseMessage, parseParams, ZorviError} from '../zorvi-client.js';

import {ALL_FIXTURES, fixture} from './support.mjs';

test('headers: positions 0-19 give marker, lead, sub, flag, code, type and the fields', () => {
  // [message, lead, sub, flag, code, type, start1, start2, field1, field2]
  const cases = [
    ['%%010100010401020023037cbw=912345&d=d', 1, 1, 0, 104, 1, 20, 23, '037', 'cbw=912345&d=d'],
    ['%%0301000249010200005.46', 3, 1, 0, 249, 1, 20, 0, '5.46', ''],
    ['%%010100010100000000', 1, 1, 0, 101, 0, 0, 0, '', ''],
    ['%%010100010100020000', 1, 1, 0, 101, 0, 20, 0, '', ''],
    ['%%010100110008020000', 1, 1, 1, 100, 8, 20, 0, '', ''],
    ['%%020100012001020000&repid=17', 2, 1, 0, 120, 1, 20, 0, '&repid=17', ''],
    ['%%010100020021020025abcdeXY', 1, 1, 0, 200, 21, 20, 25, 'abcde', 'XY'],
    [
      '%%010100020021020025abcde', 1, 1, 0, 200, 21, 20, 25, 'abcde', ''
    ],                                                               // field 2 empty, at the end
    ['%%010100020021020020XY', 1, 1, 0, 200, 21, 20, 20, '', 'XY'],  // field 1 empty
    ['!!000000024909020023500599', 0, 0, 0, 249, 9, 20, 23, '500', '599'],
    ['%%999999999999000000', 99, 99, 999, 999, 99, 0, 0, '', ''],
  ];
  for (const [raw, lead, sub, flag, code, type, s1, s2, f1, f2] of cases) {
    const m = parseMessage(raw);
    assert.equal(m.kind, 'page', raw);
    assert.deepEqual(
        [m.lead, m.sub, m.flag, m.code, m.type, m.start1, m.start2, m.field1, m.field2],
        [lead, sub, flag, code, type, s1, s2, f1, f2],
        raw,
    );
    assert.equal(m.body, raw.slice(20));
    assert.equal(m.marker, raw.slice(0, 2));
  }
});

test('headers: bad digits and offsets make garbage, never an exception', () => {
  const cases = [
    ['%%', 'short header'], ['%%01010001040102002', 'short header'],
    ['%%0101000104010200x3037', 'non-digit'], ['%%01010001040102002 037', 'non-digit'],
    ['%%-10100010401020023037', 'non-digit'], ['%%0101000104010+023037', 'non-digit'],
    ['%%01010001040102002.037', 'non-digit'],
    ['%%0101000104012002３037', 'non-digit'],    // a full-width digit is no digit
    ['%%010100010401019000', 'field 1 offset'],  // field 1 inside the header
    ['%%010100010401021000', 'field 1 offset'],  // beyond the text
    ['%%010100010401000023037', 'second field without a first'],
    ['%%010100010401023021abc', 'field 2 offset'],  // start2 before start1
    ['%%010100010401020099abc', 'field 2 offset'],  // beyond the text
  ];
  for (const [raw, why] of cases) {
    const m = parseMessage(raw);
    assert.equal(m.kind, 'garbage', raw);
    assert.ok(m.reason.includes(why.split(' ')[0]), `${raw}: ${m.reason}`);
    assert.equal(m.raw, raw);
  }
  for (const data of [undefined, null, 17, {}, new ArrayBuffer(4), new Uint8Array([37, 37])]) {
    assert.equal(parseMessage(data).kind, 'garbage');
  }
});

test('plain notes without a header are text, even when they quote a message further on', () => {
  for (const raw
           of ['Speed test created', 'Test Params: !!000000000012020000testtype=speed', '',
               ' %%0101']) {
    assert.deepEqual(parseMessage(raw), {kind: 'text', text: raw, raw});
  }
});

test('requests: the header digits and the offsets of both fields', () => {
  assert.equal(buildRequest(99), '!!000000000099000000');
  assert.equal(buildRequest(9, 249, '500', '599'), '!!000000024909020023500599');
  assert.equal(buildRequest(12, 0, 'testtype=speed'), '!!000000000012020000testtype=speed');
  assert.equal(buildRequest(10, 0, '127.0.0.1:8080', ''), '!!000000000010020034127.0.0.1:8080');
  assert.equal(buildRequest(11, 0, '', 'plimsek/a.txt'), '!!000000000011020020plimsek/a.txt');
  // What the agent reads back is what was built.
  const m = parseMessage(buildRequest(14, 0, '250', '7'));
  assert.deepEqual([m.type, m.field1, m.field2], [14, '250', '7']);
  assert.throws(() => buildRequest(10, 0, 'x'.repeat(980), ''), ZorviError);
});

test('key=value: from the first "key=" at a key boundary to the next "&"', () => {
  const cases = [
    ['cbw=912345&d=d', 'cbw', '912345'],
    ['cbw=912345&d=d', 'd', 'd'],
    ['cbw=5&bw=3', 'bw', '3'],        // not inside "cbw="
    ['&dir=d&bw=1&bw=2', 'bw', '1'],  // the first occurrence
    ['a=x=y&b=1', 'a', 'x=y'],
    ['route=1,2;3&x=', 'route', '1,2;3'],  // commas and semicolons stay
    ['x=&y=1', 'x', ''],
    ['po=3&pb=1&info=20010 UDP&tpp=2', 'info', '20010 UDP'],
    ['repid=7&gid=5&ct=--&pxy=0', 'ct', '--'],
    ['d=d', 'dd', undefined],
    ['', 'a', undefined],
  ];
  for (const [text, key, want] of cases) assert.equal(getParam(text, key), want, `${text} ${key}`);
  assert.equal(getParam('a=1', 'b', 'none'), 'none');
  assert.equal(getParam(undefined, 'b', 'none'), 'none');
  const {fields, pairs} = parseParams('&dir=u&bw=1&&rsam=1,2&bw=9&flag');
  assert.deepEqual(fields, {dir: 'u', bw: '1', rsam: '1,2', flag: ''});
  assert.deepEqual(pairs.map((p) => p[0]), ['dir', 'bw', 'rsam', 'bw', 'flag']);
});

test('every split: each recorded message, cut in two anywhere, comes out whole', () => {
  let messages = 0;
  for (const name of ALL_FIXTURES) {
    for (const message of fixture(name)) {
      // Long bodies (audit texts, series) are cut at a sample of points; short ones everywhere.
      const line = MessageSplitter.encode(message);
      const step = line.length > 400 ? Math.ceil(line.length / 200) : 1;
      for (let at = 0; at <= line.length; at += step) {
        const s = new MessageSplitter();
        const out = [...s.push(line.slice(0, at)), ...s.push(line.slice(at))];
        assert.equal(out.length, 1, `${name} cut at ${at}`);
        assert.equal(out[0].message, message);
      }
      messages++;
    }
  }
  assert.ok(messages > 500, `only ${messages} messages`);
});

test('every split: several messages in pieces of every size, with notes and a CRLF', () => {
  const msgs = fixture('firewall');
  const stream = '# a note\n' +
      msgs.map((m) => MessageSplitter.encode(m)).join('').replace('\n', '\r\n') + '\n';
  for (const size of [1, 2, 3, 7, 64, 1000, stream.length]) {
    const s = new MessageSplitter();
    const out = [];
    for (let i = 0; i < stream.length; i += size) out.push(...s.push(stream.slice(i, i + size)));
    out.push(...s.end());
    assert.deepEqual(out.map((e) => e.message), msgs, `pieces of ${size}`);
  }
  const s = new MessageSplitter();
  assert.deepEqual(s.push('not json\n"ok"\n{"a":1}\n'), [
    {garbage: 'not a JSON string', line: 'not json'},
    {message: 'ok'},
    {garbage: 'not a JSON string', line: '{"a":1}'},
  ]);
  assert.deepEqual(s.push('"no newline yet"'), []);
  assert.deepEqual(s.end(), [{message: 'no newline yet'}]);
});

test('every prefix of every recorded message is read without an exception', () => {
  for (const name of ALL_FIXTURES) {
    for (const message of fixture(name)) {
      const whole = parseMessage(message);
      const limit = Math.min(message.length, 300);
      for (let n = 0; n <= limit; n++) {
        const m = parseMessage(message.slice(0, n));
        if (whole.kind !== 'page') continue;
        if (n < 2) {
          assert.equal(m.kind, 'text');  // "" and "%" carry no marker
        } else if (n < 20 || n < whole.start1 || n < whole.start2) {
          // Cut inside the header or before a field's offset: garbage.
          assert.equal(m.kind, 'garbage', `${name}: ${message.slice(0, n)}`);
        } else {
          assert.equal(m.kind, 'page');
          assert.equal(m.code, whole.code);
          assert.equal(m.field1 + m.field2, message.slice(whole.start1 || 20, n));
        }
      }
    }
  }
});

test('hex: upper- and lower-case digits to bytes', () => {
  assert.deepEqual([...hexToBytes('')], []);
  assert.deepEqual([...hexToBytes('0001027F80FEFF')], [0, 1, 2, 127, 128, 254, 255]);
  assert.deepEqual([...hexToBytes('abCD')], [0xab, 0xcd]);
});

test('hex: an odd length or a non-hex character is a ZorviError bad-hex', () => {
  for (const [hex, offset] of [
           ['0', undefined],
           ['ABC', undefined],
           ['0G', 1],
           ['G0', 0],
           ['00 1', 2],
           ['0x10', 1],
           ['00-1', 2],
           ['ÄÄ', 0],
  ]) {
    assert.throws(
        () => hexToBytes(hex),
        (e) => e instanceof ZorviError && e.code === 'bad-hex' &&
            (offset === undefined ? e.details.length === hex.length : e.details.offset === offset),
        hex,
    );
  }
  assert.throws(() => hexToBytes(12), (e) => e instanceof ZorviError && e.code === 'bad-hex');
});
