// Hands links to Orvane through its native-messaging host, navolet: one
// message per link, with what the browser's own request would carry (the
// referrer, the user agent, the link's cookies). The host answers
// {"delivered": true} once Orvane has the link, or {"delivered": false,
// "error": "..."}; only the first lets the browser's own download go.
// Written against the chrome.* namespace with promises, which both Chromium
// and Firefox offer.
"use strict";

const HOST = "com.halcyra.orvane";
const MENU_LINK = "orvane-link";
const MENU_PAGE = "orvane-page";
const HAND_OVER_KEY = "handOverDownloads";
const TITLE = "Orvane";

// The option as last read, so that onCreated can pause a download at once;
// null until the first read (a worker just woken by the download).
let handOverSetting = null;
const settingRead = chrome.storage.local.get({ [HAND_OVER_KEY]: false }).then((stored) => {
  // A change seen meanwhile is newer than what was read.
  if (handOverSetting === null) handOverSetting = stored[HAND_OVER_KEY] === true;
});
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && HAND_OVER_KEY in changes) handOverSetting = changes[HAND_OVER_KEY].newValue === true;
});

function errorText(error) {
  return String((error && error.message) || error || "unknown error");
}

// Only links that Orvane can fetch itself; blob: and data: exist only here.
function fetchableByOrvane(url) {
  return /^https?:\/\//i.test(url || "");
}

// The cookies this browser would send to the link, in the host's form.
async function cookiesFor(url) {
  if (!chrome.cookies) return [];
  let cookies;
  try {
    cookies = await chrome.cookies.getAll({ url });
  } catch (error) {
    console.warn("Orvane: could not read the link's cookies:", errorText(error));
    return [];
  }
  return cookies.map((c) => {
    const cookie = {
      name: c.name,
      value: c.value,
      domain: c.domain,
      path: c.path || "/",
      secure: c.secure === true,
      host_only: c.hostOnly === true,
    };
    if (!c.session && typeof c.expirationDate === "number") cookie.expires = Math.floor(c.expirationDate);
    return cookie;
  });
}

// Without access to the link's site the browser hides its cookies from us,
// and Orvane would fetch the file without them. Firefox (and Chromium's "site
// access") let a user withdraw that access from an installed extension.
async function mayReadCookies(url) {
  if (!chrome.cookies || !chrome.permissions) return false;
  try {
    const { protocol, hostname } = new URL(url);
    return await chrome.permissions.contains({ origins: [`${protocol}//${hostname}/*`] });
  } catch (error) {
    return false;
  }
}

// The message for a link: the link, and what the browser's request carries.
async function messageFor(url, referrer) {
  const message = { url };
  if (referrer) message.referrer = referrer;
  if (typeof navigator !== "undefined" && navigator.userAgent) message.user_agent = navigator.userAgent;
  const cookies = await cookiesFor(url);
  if (cookies.length > 0) message.cookies = cookies;
  return message;
}

// Resolves to {delivered: true}, or {delivered: false, error}: the host's
// reason, or the browser's when the host could not be reached or answered
// nothing. Decided on "delivered" alone, never on a text.
async function sendToOrvane(message) {
  let reply;
  try {
    reply = await chrome.runtime.sendNativeMessage(HOST, message);
  } catch (error) {
    return { delivered: false, error: errorText(error) };
  }
  if (reply && reply.delivered === true) return { delivered: true };
  const error = reply && typeof reply.error === "string" ? reply.error : "the host gave no answer";
  return { delivered: false, error };
}

// The toolbar button's badge and title tell the last failure once; a later
// delivery clears them.
const action = chrome.action || chrome.browserAction;
let lastFailure = null;

async function showResult(result, url) {
  if (!action) return;
  try {
    if (result.delivered) {
      if (lastFailure === null) return;
      lastFailure = null;
      await action.setBadgeText({ text: "" });
      await action.setTitle({ title: TITLE });
      return;
    }
    lastFailure = result.error;
    console.warn("Orvane: not handed over:", result.error);
    await action.setBadgeBackgroundColor({ color: "#c62828" });
    await action.setBadgeText({ text: "!" });
    await action.setTitle({ title: `${TITLE}: the link was not handed over (${result.error}). The browser kept it.` });
  } catch (error) {
    console.warn("Orvane: could not show the result:", errorText(error));
  }
}

// The context menu's command: the link, or the page itself.
async function handOverLink(url, referrer) {
  const result = await sendToOrvane(await messageFor(url, referrer));
  await showResult(result, url);
  return result;
}

// The browsers keep an extension's menu items across their starts, but
// Firefox loses them when it did not exit cleanly (a crash, a kill): they are
// made again at each start.
function createMenus() {
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({ id: MENU_LINK, title: "Download with Orvane", contexts: ["link"] });
    chrome.contextMenus.create({ id: MENU_PAGE, title: "Download with Orvane", contexts: ["page"] });
  });
}
chrome.runtime.onInstalled.addListener(createMenus);
chrome.runtime.onStartup.addListener(createMenus);

chrome.contextMenus.onClicked.addListener((info) => {
  if (info.menuItemId === MENU_LINK && info.linkUrl) handOverLink(info.linkUrl, info.pageUrl);
  else if (info.menuItemId === MENU_PAGE && info.pageUrl) handOverLink(info.pageUrl, "");
});

// Downloads this extension started again itself (see resume): the browser's own.
function startedHere(item) {
  return Boolean(item.byExtensionId) && item.byExtensionId === chrome.runtime.id;
}

// Firefox keeps nothing of a download paused before its first bytes were
// saved (or from a server without ranges) and will not resume it: then it is
// started again under the name the browser gave it, as its own "Retry" would.
async function resume(id) {
  let error;
  try {
    await chrome.downloads.resume(id);
    return;
  } catch (e) {
    error = e;
  }
  try {
    const [item] = await chrome.downloads.search({ id });
    if (item && item.state === "interrupted" && item.canResume === false && item.error === "USER_CANCELED") {
      const options = { url: item.url, conflictAction: "uniquify" };
      const name = (item.filename || "").split(/[\\/]/).pop();
      if (name) options.filename = name;
      await chrome.downloads.download(options);
      await chrome.downloads.erase({ id });
      return;
    }
  } catch (e) {
    error = e;
  }
  console.warn("Orvane: could not resume the browser's download:", errorText(error));
}

// Still to be fetched once paused: Chromium keeps a paused download
// "in_progress", Firefox calls it "interrupted" by the user (and not even
// paused when nothing had arrived yet). One that has all its bytes finishes
// even while paused.
function stillToFetch(item) {
  if (!item || (item.totalBytes > 0 && item.bytesReceived >= item.totalBytes)) return false;
  return item.state === "in_progress" || (item.state === "interrupted" && item.error === "USER_CANCELED");
}

// With the option on, a download the browser starts goes to Orvane: it is
// paused at once, so that neither side fetches it twice, and let go only
// once the host says Orvane has the link. Anything else resumes it here. A
// download that finished before it could be paused stays the browser's.
async function handOverDownload(item, pausing) {
  const url = item.finalUrl || item.url;
  try {
    await pausing;
  } catch (error) {
    return "kept (" + errorText(error) + ")";
  }
  // The pause may have come too late.
  const [now] = await chrome.downloads.search({ id: item.id });
  if (!stillToFetch(now)) {
    await resume(item.id);
    return "kept (finished before it could be paused)";
  }
  await settingRead;
  if (!handOverSetting) {
    await resume(item.id);
    return "off";
  }
  // The browser keeps what it alone can fetch whole.
  const result = (await mayReadCookies(url))
    ? await sendToOrvane(await messageFor(url, item.referrer))
    : { delivered: false, error: "no access to this site's cookies" };
  await showResult(result, url);
  if (!result.delivered) {
    await resume(item.id);
    return "kept (" + result.error + ")";
  }
  try {
    await chrome.downloads.cancel(item.id);
    await chrome.downloads.erase({ id: item.id });
  } catch (error) {
    console.warn("Orvane: could not cancel the browser's download:", errorText(error));
  }
  return "handed over";
}

chrome.downloads.onCreated.addListener((item) => {
  const url = item.finalUrl || item.url;
  if (handOverSetting === false || !fetchableByOrvane(url) || item.state !== "in_progress") return;
  if (startedHere(item)) return;
  // Before anything is awaited, so that as little as possible arrives here.
  const pausing = chrome.downloads.pause(item.id);
  handOverDownload(item, pausing).then((result) => console.log("Orvane: download", item.id, result));
});
