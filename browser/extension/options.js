"use strict";

const box = document.getElementById("hand-over");
chrome.storage.local.get({ handOverDownloads: false }).then((stored) => {
  box.checked = stored.handOverDownloads === true;
});
box.addEventListener("change", () => {
  chrome.storage.local.set({ handOverDownloads: box.checked });
});
