// Live status: polls the unit once a second and fills the cells as text (never as HTML).
"use strict";
(function () {
  const table = document.getElementById("status-table");
  if (!table) return;
  const board = document.getElementById("board");
  const keys = ["now", "sipAccount", "broadcastAccount", "broadcastState", "callingAccount",
    "callingState", "name", "id", "ip", "mac", "volumeMax", "attenuation"];

  function duration(s) {
    if (s === null || s === undefined) return "";
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
    const two = (n) => String(n).padStart(2, "0");
    return h ? `${h} h ${two(m)} min ${two(sec)} s` : `${m} min ${two(sec)} s`;
  }

  function fill(st) {
    if (!st.available) {
      document.getElementById("now").textContent = "status not available yet";
    } else {
      for (const k of keys) {
        const cell = document.getElementById(k);
        if (cell) cell.textContent = st[k] === undefined ? "" : String(st[k]);
      }
      const since = document.getElementById("since");
      if (since) since.textContent = duration(st.since);
    }
    board.replaceChildren();
    for (const line of st.board || []) {
      const tr = document.createElement("tr");
      const th = document.createElement("th");
      const td = document.createElement("td");
      th.textContent = line.name;
      td.textContent = line.value + (line.blinking ? " (blinking)" : "");
      td.id = "board-" + line.name;
      tr.append(th, td);
      board.append(tr);
    }
    table.dataset.updated = String(Date.now());
  }

  async function poll() {
    try {
      const r = await fetch(table.dataset.poll, { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) { window.location = "/login"; return; }
      if (r.ok) fill(await r.json());
    } catch (e) {
      // The unit may be restarting; try again on the next tick.
    }
    setTimeout(poll, 1000);
  }
  poll();
})();

// After a restart: waits for the unit's next complete wake-up, then goes back to the status.
(function () {
  const state = document.getElementById("restart-state");
  if (!state) return;
  const since = Number(state.dataset.since || "0");
  async function poll() {
    try {
      const r = await fetch(state.dataset.waitUp, { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) { window.location = "/login"; return; }
      if (r.ok) {
        const u = await r.json();
        if (u.upSince > since) {
          state.textContent = "The unit is up again.";
          state.dataset.up = "1";
          window.location = "/status";
          return;
        }
      }
    } catch (e) {
      // Not answering yet.
    }
    setTimeout(poll, 1000);
  }
  poll();
})();

// The multicast table marks the channel that receives now.
(function () {
  const table = document.getElementById("channels");
  if (!table) return;
  async function poll() {
    try {
      const r = await fetch(table.dataset.poll, { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) { window.location = "/login"; return; }
      if (r.ok) {
        const st = await r.json();
        const now = st.available && st.kind === 4 ? st.multicast : 0;
        for (const row of table.querySelectorAll("tbody tr")) {
          const on = Number(row.dataset.channel) === now;
          row.classList.toggle("receiving", on);
          if (on) row.setAttribute("aria-current", "true"); else row.removeAttribute("aria-current");
          const live = row.querySelector(".live");
          if (live) live.textContent = on ? " receiving now" : "";
        }
        table.dataset.updated = String(Date.now());
      }
    } catch (e) {
      // The unit may be restarting.
    }
    setTimeout(poll, 1000);
  }
  poll();
})();

// The SIP page shows both registrations as they change.
(function () {
  const table = document.getElementById("sip-live");
  if (!table) return;
  async function poll() {
    try {
      const r = await fetch(table.dataset.poll, { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) { window.location = "/login"; return; }
      if (r.ok) {
        const st = await r.json();
        const show = (id, account, state) => {
          document.getElementById(id).textContent = st.available
            ? `${account || "(none)"}: ${state}` : "not available yet";
        };
        show("live-broadcast", st.broadcastAccount, st.broadcastState);
        show("live-calling", st.callingAccount, st.callingState);
        table.dataset.updated = String(Date.now());
      }
    } catch (e) {
      // The unit may be restarting.
    }
    setTimeout(poll, 1000);
  }
  poll();
})();
