// Hands links to Orvane through its native-messaging host, navolet: one
// message {"url": ...} per link. The host answers nothing and exits, which
// the browser reports as "Native host has exited.": that is a delivery.
"use strict";

const HOST = "com.halcyra.orvane";
const MENU_LINK = "orvane-link";
const MENU_PAGE = "orvane-page";
const HAND_OVER_KEY = "handOverDownloads";

// Resolves to "sent", or to the browser's error text when the host could not
// be reached (not installed, not allowed for this extension).
async function sendToOrvane(url) {
  try {
    await chrome.runtime.sendNativeMessage(HOST, { url });
    return "sent";
  } catch (error) {
    const text = String((error && error.message) || error);
    if (text.includes("Native host has exited")) return "sent";
    console.warn("Orvane: could not reach the host:", text);
    return text;
  }
}

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({ id: MENU_LINK, title: "Download with Orvane", contexts: ["link"] });
    chrome.contextMenus.create({ id: MENU_PAGE, title: "Download with Orvane", contexts: ["page"] });
  });
});

chrome.contextMenus.onClicked.addListener((info) => {
  const url = info.menuItemId === MENU_LINK ? info.linkUrl : info.pageUrl;
  if (url) sendToOrvane(url);
});

async function handOverEnabled() {
  const stored = await chrome.storage.local.get({ [HAND_OVER_KEY]: false });
  return stored[HAND_OVER_KEY] === true;
}

// Only links that Orvane can fetch itself; blob: and data: exist only here.
function fetchableByOrvane(url) {
  return /^https?:\/\//i.test(url || "");
}

// With the option on, a download the browser starts goes to Orvane instead:
// the browser's own is cancelled once the host took the link, and kept when
// the host cannot be reached.
async function handOverDownload(item) {
  if (!(await handOverEnabled())) return "off";
  const url = item.finalUrl || item.url;
  if (!fetchableByOrvane(url) || item.state !== "in_progress") return "skipped";
  const result = await sendToOrvane(url);
  if (result !== "sent") return result;
  try {
    await chrome.downloads.cancel(item.id);
    await chrome.downloads.erase({ id: item.id });
  } catch (error) {
    console.warn("Orvane: could not cancel the browser's download:", String(error));
  }
  return "handed over";
}

chrome.downloads.onCreated.addListener((item) => {
  handOverDownload(item).then((result) => console.log("Orvane: download", result));
});
