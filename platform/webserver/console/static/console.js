// Live status: polls the unit once a second and fills the cells as text (never as HTML).
"use strict";
(function () {
  const table = document.getElementById("status-table");
  if (!table) return;
  const board = document.getElementById("board");
  const keys = ["now", "sipAccount", "broadcastAccount", "broadcastState", "callingAccount",
    "callingState", "name", "id", "ip", "mac", "volumeMax", "attenuation"];

  function fill(st) {
    if (!st.available) {
      document.getElementById("now").textContent = "status not available yet";
    } else {
      for (const k of keys) {
        const cell = document.getElementById(k);
        if (cell) cell.textContent = st[k] === undefined ? "" : String(st[k]);
      }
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
