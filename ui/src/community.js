// The support community link: opened in the browser by the launcher, or copied for the user.
import { callApi, hasApi } from './bridge.js';
import { copyText } from './clipboard.js';
import { showNotification } from './messages.js';

const COMMUNITY_INVITE_URL = 'https://discord.gg/tavrin';

export function openCommunity(event) {
  if (event) event.preventDefault();
  showNotification('Opening Discord server...', 'info');
  const call = hasApi('open_url') ? callApi('open_url', { url: COMMUNITY_INVITE_URL }) : Promise.resolve({ success: false });
  return call.then((reply) => !!(reply && reply.success), () => false).then((opened) => {
    if (opened) {
      showNotification('Discord opened in browser', 'success');
      return undefined;
    }
    return copyText(COMMUNITY_INVITE_URL).then(() => {
      window.alert('The browser could not be opened. The Discord invite link has been copied to your clipboard:\n' + COMMUNITY_INVITE_URL);
    }, () => {
      window.alert('The browser could not be opened. Please open this link yourself:\n' + COMMUNITY_INVITE_URL);
    });
  });
}
