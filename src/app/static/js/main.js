// The page's entry: trades the address's one-time code for a session, then shows the view for
// the program's state. Each view lives in its own module under views/ and owns its timers.
import {setText} from './dom.js';
import {api, hasCode, startSession} from './api.js';
import {state, showView, setRefresh} from './state.js';
import './views/setup.js';
import {showLocked} from './views/locked.js';
import {startPairing} from './views/pairing.js';
import {fillMain} from './views/account.js';
import './views/check.js';
import './views/protect.js';
import './views/links.js';
import {resumeAutoPoll} from './views/auto.js';
import {startRequestPoll} from './views/devices.js';
import {loadFamiliar} from './views/settings.js';

async function refresh() {
  const s = await api('/api/status');
  if (s.error) return;
  state.status = s;
  setText('data-dir', s.data_dir || 'the Corvane data folder');
  const dev = s.device && typeof s.device === 'object' ? s.device : null;
  if (!s.set_up) {
    if (state.view !== 'device-setup') showView('setup');
    return;
  }
  if (!s.unlocked) {
    showLocked(s, dev);
    return;
  }
  if (dev && !dev.paired) {
    showView('pairing');
    startPairing();
    return;
  }
  fillMain(s, dev);
  showView('main');
  if (!dev) startRequestPoll();
  resumeAutoPoll();
  loadFamiliar();
}
setRefresh(refresh);

// A new address typed into this same tab only changes the fragment: start over with its code.
window.addEventListener('hashchange', () => { if (hasCode()) location.reload(); });

await startSession();
await refresh();
