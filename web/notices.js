// What the page tells the user when it cannot reach the agent, or reaches it only in part:
// no agent running, the browser blocking a web page from 127.0.0.1, the agent's TLS
// certificate not trusted. The texts are the page's own (no outside text passes through).

// The browser's verdict on this page reaching loopback addresses: 'granted', 'denied',
// 'prompt', or '' when the browser does not know the permission. Chromium names it
// 'loopback-network'; a blocked attempt turns 'prompt' into 'denied'.
export async function loopbackPermission() {
  if (!navigator.permissions?.query) return '';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({name})).state;
    } catch {
      // Not a permission this browser knows; try the older name.
    }
  }
  return '';
}

function isLoopbackHost(host) { return /^(127\.\d+\.\d+\.\d+|localhost|\[::1\])$/i.test(host); }

function startHelp(how) {
  return [
    `Nothing answered at ${how.urls.join(' or ')}. Is Zorvi running on this machine?`,
    'Start it with `zorvi` (it keeps running in the background), or as a service with `zorvi install`; then press Retry.',
    `If it runs on other ports (\`zorvi -p<port>\`: plain on the port, secure on the port + 2), change the ports above.`,
  ];
}

function blockedHelp() {
  return [
    'Your browser did not let this page reach the agent at 127.0.0.1. Browsers ask before a web site may connect to apps on your own device.',
    'To allow it: click the site information icon left of the address, allow “Local network access” (Chromium: the loopback-network permission) for this site, then press Retry. The browser asks only pages served over https.',
    'Administrators can allow it for the provider’s site by policy (`LoopbackNetworkAllowedForUrls`).',
  ];
}

// The agent runs but closed the connection with 1008: its allow-list leaves this site out.
export function refusedNotice() {
  return {
    kind: 'error',
    id: 'refused',
    title: 'The agent refused this site',
    paragraphs: [
      'Zorvi is running on this machine, but the agent refused this site: it accepts only the sites on its allow-list (`--allow-origin`), and this one is not on it.',
      'Ask whoever set up Zorvi here to add this site, or use the test provider’s page it allows.',
    ],
  };
}

// A notice for a failed connect: error.details.attempts lists each try ({ url, ok, code }).
export async function connectFailure(error, settings) {
  if (error?.code === 'refused') return refusedNotice();
  const attempts = error?.details?.attempts || [];
  const urls = attempts.length ?
      attempts.map((a) => a.url) :
      [`wss://${settings.host}:${settings.wssPort}`, `ws://${settings.host}:${settings.wsPort}`];
  const permission = await loopbackPermission();
  if (permission === 'denied') {
    return {
      kind: 'error',
      id: 'blocked',
      title: 'The browser blocked access to the agent',
      paragraphs: blockedHelp()
    };
  }
  const paragraphs = startHelp({urls});
  if (!isLoopbackHost(location.hostname) ||
      permission === 'prompt' && location.protocol === 'https:') {
    paragraphs.push(
        'If Zorvi is running, your browser may be blocking this page: allow it local network access for this site (Chromium: the loopback-network permission), then press Retry.');
  }
  const onlyWss = attempts.length === 1 && attempts[0].url.startsWith('wss:');
  if (onlyWss) {
    paragraphs.push(
        'Only the secure port was tried: if the agent’s certificate is not trusted by this browser, choose “wss, then ws” or trust the certificate (see below).');
  }
  return {kind: 'error', id: 'no-agent', title: 'No agent answered', paragraphs};
}

// After a connect over plain ws because wss failed: most often the certificate.
export function certificateNote(how, settings) {
  const failed = (how.attempts || []).find((a) => !a.ok && String(a.url).startsWith('wss:'));
  if (how.secure || !failed) return null;
  const origin = `https://${settings.host}:${settings.wssPort}/`;
  return {
    kind: 'info',
    id: 'certificate',
    title: 'Connected over plain ws: the secure connection failed',
    paragraphs: [
      'The agent’s secure port (' + failed.url + ') did not connect, most likely because this ' +
          'browser does not trust the agent’s certificate. The plain connection works as well ' +
          'on this machine: the agent listens on 127.0.0.1 only.',
      'To use wss: install a certificate this machine trusts for the agent (`zorvi-cert.pem` and ' +
          '`zorvi-key.pem` beside the program), or open ' + origin +
          ' in a new tab, accept the warning (the page stays empty) and reconnect.',
      'A page served over https cannot use plain ws: there, the certificate must be trusted.',
    ],
  };
}

export function lostNotice() {
  return {
    kind: 'error',
    id: 'agent-lost',
    title: 'The connection to the agent was lost during the test',
    paragraphs: [
      'The agent stopped or closed the connection before the test ended; what it measured so far is shown below. Check that Zorvi is still running, then retry.'
    ],
  };
}
