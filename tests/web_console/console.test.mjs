// The web console in a real headless browser against the whole unit: device_manager starts
// every daemon and the console, as on the device; tones come from the peer side of eth1.
// Runs inside a unit sandbox (tools/unit run -- node console.test.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { chromium } from "playwright-core";
import { writeScreen, until } from "../../testkit/unit.mjs";

const APP = "/home/root/QEL_R8KM/Application";
const WEB = "/home/root/QEL_R8KM/Webserver";
const CONFIG = "/mnt/data/config";
const BASE = "https://192.168.10.50";
// The certificate the unit makes for itself at its first start, trusted here by name.
const CERT = "/mnt/data/webui/console-cert.pem";
const SETUP_CODE = path.join(CONFIG, "webui_setup_code");
const EVENTS = "/tmp/qel_events.log";
const ARTIFACTS = process.env.QEL_ARTIFACTS || "/tmp/console-artifacts";
const QMSG = process.env.QEL_QMSG;
const PASSWORD = "Horn-test-pw1";

let manager;
let browser;
let context;
const children = [];

function which(cmd) {
  const r = spawnSync("sh", ["-c", `command -v ${cmd}`], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
}

function stopAll() {
  for (const c of children) {
    try { process.kill(-c.pid, "SIGKILL"); } catch { /* gone */ }
  }
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Pattern 7 switches the contact output; the output follows the arbiter's contact decision.
  writeScreen("GPIO", { gpi_outact1: 1, gpi_outsig1: 1 });
  writeScreen("Pattern", { pat_patname7: "relay", pat_patoptype7: 3 });
  const log = fs.openSync(EVENTS, "w");
  // A sanitized libNotifyBus needs the sanitizer runtime in the console's interpreter (the
  // daemons carry their own): a python3 first on PATH preloads it for app.py alone.
  let preload = {};
  if (process.env.QEL_UNIT_PRELOAD) {
    const dir = "/tmp/qel_preload";
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "python3"), `#!/bin/sh
case "$1" in
*/app.py) LD_PRELOAD="${process.env.QEL_UNIT_PRELOAD}" ASAN_OPTIONS=detect_leaks=0 exec \\
    /usr/bin/python3 -c 'import os, runpy, sys
os.environ.pop("LD_PRELOAD")  # not for the bridges the console runs
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")' "$@" ;;
esac
exec /usr/bin/python3 "$@"
`, { mode: 0o755 });
    preload = { PATH: `${dir}:${process.env.PATH}` };
  }
  manager = spawn("./device_manager", [], {
    cwd: APP, detached: true, stdio: ["ignore", log, log],
    env: { ...process.env, QEL_EVENT_LOG: EVENTS, QEL_WEB_LOCKOUT_SECONDS: "2",
      QEL_WEB_LOCKOUT_LIMIT: "3", EQPMNG_HANDSHAKE_TIMEOUT: "20", ...preload },
  });
  children.push(manager);
  await until("the unit's certificate", () => fs.existsSync(CERT), 30000);
  const cert = fs.readFileSync(CERT, "utf8");
  await until("the console", () => new Promise((resolve) => {
    const req = https.get(BASE + "/login", { ca: cert, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on("error", () => resolve(false));
    req.on("timeout", () => req.destroy());
  }), 30000);
  // The browser accepts this one certificate's key and no other.
  const spki = crypto.createHash("sha256").update(new crypto.X509Certificate(cert).publicKey
    .export({ type: "spki", format: "der" })).digest("base64");
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--ignore-certificate-errors-spki-list=${spki}`,
    // A name of another site that resolves to the unit, as DNS rebinding makes it.
    "--host-resolver-rules=MAP rebound.example 192.168.10.50"];
  // A last guard: a browser that cannot open and close its first page within the bounds is
  // started again, and the log says so each time.
  for (let attempt = 1; ; ++attempt) {
    browser = await chromium.launch({ executablePath: which("chromium"), headless: true, args,
      timeout: 60000 });
    context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
    // A step that hangs fails with its own message instead of running into CTest's time-out.
    context.setDefaultTimeout(20000);
    try {
      await closePage(await openPage());
      break;
    } catch (e) {
      if (attempt === 3) throw e;
      console.log(`# console test: ${e.message}; starting the browser again (attempt ${attempt + 1})`);
      await bounded(browser.close(), 10000, "closing the browser").catch(() => {});
    }
  }
});

// `promise`, or an error naming `what` once `ms` have passed.
function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Opening and closing a page have no time-out of their own in the browser driver.
function openPage() {
  return bounded(context.newPage(), 20000, "the browser opening a page");
}

// Chromium answers a close that reaches a page while its navigation commits (a form that
// redirects, as the log-in does) and then drops it: the page lives on and the driver waits
// for ever. So a page is closed once it has loaded. A close still unanswered is asked again
// once, as a last guard that the log reports.
async function closePage(page) {
  await page.waitForLoadState("load");
  try {
    await bounded(page.close(), 10000, "the browser closing a page");
  } catch (e) {
    console.log(`# console test: ${e.message}; asking again`);
    await bounded(page.close(), 10000, "the browser closing a page, asked again");
  }
}

after(async () => {
  if (browser) await browser.close();
  stopAll();
  spawnSync("sh", ["-c", "pkill -KILL -s 0 port_sniffer 2>/dev/null; true"]);
});

async function login(page, name, password) {
  await page.goto(BASE + "/login");
  await page.fill("#name", name);
  await page.fill("#password", password);
  await page.click("#login");
}

test("first password, log in, wrong password refused, lock-out", { timeout: 90000 }, async () => {
  const page = await openPage();
  await page.goto("http://192.168.10.50/");
  assert.match(page.url(), /^https:\/\/192\.168\.10\.50\/login$/);
  // No password is shipped: the first visit sets the administrator's, with the code the
  // unit shows.
  const code = fs.readFileSync(SETUP_CODE, "utf8").trim();
  await page.fill("#code", "WRONG-CODE0");
  await page.fill("#password", PASSWORD);
  await page.fill("#again", PASSWORD);
  await page.click("#setup");
  assert.match(await page.textContent("#login-error"), /set-up code is wrong/);
  await page.fill("#code", code);
  await page.fill("#password", "short");
  await page.fill("#again", "short");
  await page.click("#setup");
  assert.match(await page.textContent("#login-error"), /8 to 128/);
  await page.fill("#code", code);
  await page.fill("#password", PASSWORD);
  await page.fill("#again", PASSWORD);
  await page.click("#setup");
  assert.match(page.url(), /\/status$/);
  assert.ok(!fs.existsSync(SETUP_CODE), "the set-up code outlives the set-up");
  const cookie = (await context.cookies()).find((c) => c.name === "qel_sid");
  assert.ok(cookie.httpOnly);
  assert.ok(cookie.secure);
  assert.equal(cookie.sameSite, "Strict");
  await page.click("nav button");
  assert.match(page.url(), /\/login$/);

  // The stored record is a salted hash, never the password.
  const stored = fs.readFileSync(path.join(CONFIG, "webui_accounts.json"), "utf8");
  assert.ok(!stored.includes(PASSWORD));
  assert.match(stored, /"salt"/);
  assert.equal(fs.statSync(path.join(CONFIG, "webui_accounts.json")).mode & 0o777, 0o600);

  await login(page, "admin", "wrong-password");
  assert.match(await page.textContent("#login-error"), /Wrong name or password/);
  assert.match(page.url(), /\/login$/);
  await login(page, "admin", "wrong-password");
  await login(page, "admin", "wrong-password");
  // Locked: even the right password waits.
  await login(page, "admin", PASSWORD);
  assert.match(await page.textContent("#login-error"), /Too many wrong passwords/);
  await new Promise((r) => setTimeout(r, 2100));
  await login(page, "admin", PASSWORD);
  assert.match(page.url(), /\/status$/);
  assert.ok(!fs.readFileSync(EVENTS, "utf8").includes(PASSWORD), "password in the log");
  await closePage(page);
});

test("the administrator gives the user account a password; the user sees no settings", { timeout: 90000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/settings/User");
  await page.fill("#pw-user", "User-pass-77");
  await page.fill("#pw2-user", "User-pass-77");
  await page.click("#save");
  assert.match(await page.textContent("#notices"),
    /user password was not changed: your current password is wrong/);
  await page.fill("#pw-current", PASSWORD);
  await page.fill("#pw-user", "User-pass-77");
  await page.fill("#pw2-user", "User-pass-7");
  await page.click("#save");
  assert.match(await page.textContent("#notices"), /user password was not changed: the two/);
  await page.fill("#pw-current", PASSWORD);
  await page.fill("#pw-user", "User-pass-77");
  await page.fill("#pw2-user", "User-pass-77");
  await page.click("#save");
  assert.match(await page.textContent("#notices"), /The user password was changed/);
  assert.ok(!(await page.content()).includes("User-pass-77"));

  const other = await browser.newContext();
  const user = await other.newPage();
  await login(user, "user", "User-pass-77");
  assert.match(user.url(), /\/status$/);
  assert.equal(await user.locator('nav a[href^="/settings/"]').count(), 0);
  const resp = await user.goto(BASE + "/settings/Network");
  assert.equal(resp.status(), 403);
  await other.close();
  await closePage(page);
});

test("a refused value shows its NG mark and nothing is stored", { timeout: 90000 }, async () => {
  const page = await openPage();
  const file = path.join(CONFIG, "Config_Multicast.json");
  const before = fs.readFileSync(file, "utf8");
  await page.goto(BASE + "/settings/Multicast");
  await page.fill("#f-mul_port2", "70000");
  await page.fill("#f-mul_ip2", "10.0.0.1");
  // The page itself refuses both; the settings functions stay the judge when it is bypassed.
  for (const id of ["#f-mul_port2", "#f-mul_ip2"]) {
    assert.equal(await page.$eval(id, (e) => e.checkValidity()), false, id);
  }
  await page.$eval("#settings", (f) => { f.noValidate = true; });
  await page.click("#save");
  assert.ok(await page.isVisible("#ng-mul_port2"));
  assert.ok(await page.isVisible("#ng-mul_ip2"));
  assert.equal(await page.inputValue("#f-mul_port2"), "70000");
  assert.equal(await page.isVisible("#ng-mul_port1"), false);
  assert.match(await page.textContent("#notices"), /Refused, not stored: mul_ip2, mul_port2/);
  assert.doesNotMatch(await page.textContent("#notices"), /web_mon_cmd/);
  assert.equal(fs.readFileSync(file, "utf8"), before);
  await closePage(page);
});

test("enabling multicast channel 2 restarts the sniffers and a page to it is received", { timeout: 90000 }, async () => {
  const status = await openPage();
  await status.goto(BASE + "/status");
  const page = await openPage();
  await page.goto(BASE + "/settings/Multicast");
  await page.check("#f-mul_en2");
  await page.click("#save");
  const notes = await page.$$eval("#notices li", (li) => li.map((e) => e.textContent));
  assert.equal(notes.length, 3, notes.join(" | "));
  assert.match(notes[0], /Stored 1 value/);
  assert.match(notes[1], /Settings-updated notice \(screen 15\): sent/);
  assert.match(notes[2], /^web_mon_cmd 1 239\.0\.1\.2 5006 0 0 0: sent/);
  assert.match(fs.readFileSync(path.join(CONFIG, "Config_Multicast.json"), "utf8"),
    /"mul_en2": 1,/);

  // The diagnostics page's log filter shows the monitor starting one sniffer now.
  await until("the sniffer restart", async () => {
    await page.goto(BASE + "/diagnostics?q=PacketProcessesStartup");
    return /PacketProcessesStartup\(1\):0/.test(await page.textContent("#event-log"));
  });
  await page.screenshot({ path: path.join(ARTIFACTS, "diagnostics.png"), fullPage: true });

  const tone = spawn("nsenter", [`--net=${process.env.UNIT_PEER_NETNS}`, "gst-launch-1.0", "-q",
    "audiotestsrc", "is-live=true", "!", "audioconvert", "!", "audioresample", "!",
    "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "!", "udpsink",
    "host=239.0.1.2", "port=5006", "multicast-iface=eth1-peer", "auto-multicast=true"],
  { detached: true, stdio: "ignore" });
  children.push(tone);
  try {
    await until("channel 2 on the status page", async () =>
      /multicast reception, channel 2/.test(await status.textContent("#now")), 15000);
    // The arbiter has judged the new channel and asked the player to open it.
    await until("the play request", async () =>
      /<mcast_player>.*239\.0\.1\.2/.test(fs.readFileSync(EVENTS, "utf8")), 5000);
    // How long the page has played, from its start in the journal.
    await until("the time since the start", async () =>
      /^\d+ min \d\d s$/.test(await status.textContent("#since")), 5000);
    await status.screenshot({ path: path.join(ARTIFACTS, "status.png"), fullPage: true });
    // The multicast table marks the channel that receives now.
    await page.goto(BASE + "/settings/Multicast");
    await until("channel 2 marked as receiving", async () =>
      (await page.getAttribute("#ch-row-2", "class") || "").includes("receiving"), 5000);
    assert.match(await page.textContent("#ch-live-2"), /receiving now/);
    assert.equal(await page.textContent("#ch-live-1"), "");
    await page.screenshot({ path: path.join(ARTIFACTS, "multicast.png"), fullPage: true });
  } finally {
    process.kill(-tone.pid, "SIGKILL");
  }
  await until("the end of the reception", async () =>
    /^idle/.test(await status.textContent("#now")), 10000);
  await page.goto(BASE + "/settings/Multicast");
  await page.screenshot({ path: path.join(ARTIFACTS, "settings-multicast.png"), fullPage: true });
  await closePage(page);
  await status.close();
});

test("a pattern started on the operation page shows on the status page without reload", { timeout: 90000 }, async () => {
  const status = await openPage();
  await status.goto(BASE + "/status");
  await status.evaluate(() => { window.__sameDocument = true; });
  await until("the board", async () => (await status.textContent("#board-CNT_OUT_0")) === "0");
  const op = await openPage();
  await op.goto(BASE + "/operation");
  await op.fill("#op-pattern", "7");
  await op.click("#start-pattern");
  assert.match(await op.textContent("#notices"), /Start pattern 7: sent/);
  await until("the contact output on", async () =>
    (await status.textContent("#board-CNT_OUT_0")) === "1");
  await op.fill("#op-pattern-stop", "7");
  await op.click("#stop-pattern");
  await until("the contact output off", async () =>
    (await status.textContent("#board-CNT_OUT_0")) === "0");
  assert.equal(await status.evaluate(() => window.__sameDocument), true);
  // A refused argument is said on the page, and nothing is sent.
  await op.fill("#op-pattern", "0");
  await op.click("#start-pattern");
  assert.match(await op.textContent("#notices"), /A pattern is 1 to 100/);
  await op.close();
  await status.close();
});

test("state changes without the page's token are refused", { timeout: 90000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/status");
  // Same origin, with the session cookie, but no token.
  const code = await page.evaluate(async () => (await fetch("/operation", {
    method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "action=led_blink",
  })).status);
  assert.equal(code, 403);

  // A page of another site that posts a form to the console.
  const evil = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<form id="f" method="post" action="${BASE}/settings/Multicast">
      <input name="mul_en3" value="1"><input name="csrf" value="guess"></form>
      <script>document.getElementById("f").submit()</script>`);
  });
  await new Promise((r) => evil.listen(8089, "127.0.0.1", r));
  try {
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(BASE + "/settings/Multicast")),
      page.goto("http://127.0.0.1:8089/"),
    ]);
    assert.equal(resp.status(), 403);
  } finally {
    evil.close();
  }
  assert.match(fs.readFileSync(path.join(CONFIG, "Config_Multicast.json"), "utf8"),
    /"mul_en3": 0,/);
  await closePage(page);
});

test("a page of another site whose name resolves to the unit is refused", { timeout: 90000 }, async () => {
  const page = await openPage();
  const resp = await page.goto("https://rebound.example/status");
  assert.equal(resp.status(), 421);
  assert.doesNotMatch(await page.content(), /Playing now/);
  await closePage(page);
});

test("outside text is shown as text", { timeout: 90000 }, async () => {
  const page = await openPage();
  let dialogs = 0;
  page.on("dialog", (d) => { dialogs++; d.dismiss(); });
  // A SIP account name as the SIP agent would report it, through the arbiter and io_event.
  const account = "<img src=x onerror=alert(1)>";
  const bytes = [0, 0, 0, 0, ...Buffer.from(account), ...Array(32 - account.length).fill(0),
    3, 0, 0, 0];
  execFileSync(QMSG, ["/PRICTL_IFRecv", "0x06000001", "0", ...bytes.map(String)]);
  await page.goto(BASE + "/status");
  await until("the account", async () =>
    (await page.textContent("#broadcastAccount")) === account);
  await page.reload();
  assert.equal(await page.textContent("#broadcastAccount"), account);
  assert.equal(await page.locator("#status-table img").count(), 0);

  // A script typed as the display name: refused by the settings, shown back as text.
  const script = '"><script>alert(2)</script>';
  await page.goto(BASE + "/settings/SIP");
  await page.fill("#f-displayname", script);
  await page.click("#save");
  assert.ok(await page.isVisible("#ng-displayname"));
  assert.equal(await page.inputValue("#f-displayname"), script);
  assert.equal(await page.locator("main script").count(), 0);
  assert.equal(dialogs, 0);
  await closePage(page);
});

test("SIP and ONVIF saves send their notices in order to the running agents", { timeout: 90000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/settings/SIP");
  await page.fill("#f-serip", "192.168.10.1");
  await page.fill("#f-no", "1001");
  await page.fill("#f-pass", "Sip-secret-1");
  await page.click("#save");
  const notes = await page.$$eval("#notices li", (li) => li.map((e) => e.textContent));
  assert.equal(notes.length, 5, notes.join(" | "));
  assert.match(notes[0], /Stored 3 value/);
  assert.match(notes[1], /Settings-updated notice \(screen 13\): sent/);
  assert.match(notes[2], /^web_sip_cmd CONFIG_CHANGE: sent/);
  // The server as the screen holds it, port included.
  assert.match(notes[3], /^web_sip_cmd SERVERINFO 192\.168\.10\.1:5060 1001 \(password\): sent/);
  assert.match(notes[4], /^web_sip_cmd CONFCHG PCMU=ON PCMA=ON G722=ON L16=OFF: sent/);
  const html = await page.content();
  assert.ok(!html.includes("Sip-secret-1"), "the password is sent back to the browser");
  assert.equal(await page.inputValue("#f-pass"), "");
  // The SIP page shows both registrations as the unit reports them.
  await until("the registrations on the SIP page", async () =>
    /: /.test(await page.textContent("#live-broadcast")), 5000);
  const logs = fs.readdirSync(path.join(WEB, "bridge_work"));
  for (const f of logs) {
    assert.ok(!fs.readFileSync(path.join(WEB, "bridge_work", f), "utf8").includes("Sip-secret-1"));
  }
  assert.equal(fs.statSync(path.join(WEB, "bridge_work")).mode & 0o777, 0o700);

  await page.goto(BASE + "/settings/Onvif");
  await page.check("#f-au_onvifact");
  await page.click("#save");
  const onvif = await page.$$eval("#notices li", (li) => li.map((e) => e.textContent));
  assert.equal(onvif.length, 3, onvif.join(" | "));
  assert.match(onvif[1], /Settings-updated notice \(screen 14\): sent/);
  assert.match(onvif[2], /^web_rtsp_cmd SETTINGDATA 554 0: sent/);
  // A port and codec the bridge set survive the next ONVIF save.
  execFileSync(path.join(APP, "web_rtsp_cmd"), ["SETTINGDATA", "8554", "8"], { cwd: "/tmp" });
  const conf = path.join(APP, "Rtsp.conf");
  await until("the agent writing Rtsp.conf", () => /^PORT=8554$/m.test(fs.readFileSync(conf, "utf8")));
  await page.uncheck("#f-au_onvifact");
  await page.click("#save");
  const again = await page.$$eval("#notices li", (li) => li.map((e) => e.textContent));
  assert.match(again[2] || "", /^web_rtsp_cmd SETTINGDATA 8554 8: sent/, again.join(" | "));
  const kept = fs.readFileSync(conf, "utf8");
  assert.match(kept, /^PORT=8554$/m);
  assert.match(kept, /^CODEC=8$/m);
  await closePage(page);
});

// The rows of the history table as "event | what".
async function historyRows(page) {
  return page.$$eval("#history tbody tr", (rows) => rows.map((r) =>
    `${r.cells[1].textContent} | ${r.cells[2].textContent}`));
}

test("the page on channel 2 is in the history with its start and end; filters and CSV", { timeout: 90000 }, async () => {
  // A password typed into the name field is not kept in the history.
  const other = await browser.newContext();
  await login(await other.newPage(), "Typed-Secret-99", "whatever");
  await other.close();
  const page = await openPage();
  await page.goto(BASE + "/history");
  const all = await historyRows(page);
  assert.ok(all.includes("login failed | (unknown name)"), all.join("\n"));
  assert.ok(!all.some((r) => r.includes("Typed-Secret-99")), all.join("\n"));
  // Newest first: the end of the page above its start, each with its channel.
  const end = all.indexOf("page ended | multicast channel 2, ended");
  const start = all.indexOf("page started | multicast channel 2");
  assert.ok(end >= 0 && start > end, all.join("\n"));
  assert.ok(all.includes("login failed | admin"), all.join("\n"));
  assert.ok(all.some((r) => /^settings saved \| Multicast: 1 value/.test(r)), all.join("\n"));

  // Only pages; then a window that ends before anything happened.
  await page.check("#kind-page");
  await page.click("#history-show");
  const pages = await historyRows(page);
  assert.ok(pages.length >= 2 && pages.every((r) => /^page /.test(r)), pages.join("\n"));
  await page.screenshot({ path: path.join(ARTIFACTS, "history.png"), fullPage: true });
  await page.fill("#until", "2001-01-01T00:00:00");
  await page.click("#history-show");
  assert.ok(await page.isVisible("#history-empty"));

  // The CSV holds what the filtered page shows.
  await page.goto(BASE + "/history?kind=page");
  const href = await page.getAttribute("#history-csv", "href");
  const csv = await page.evaluate(async (u) => (await fetch(u)).text(), href);
  const lines = csv.trim().split("\r\n");
  assert.equal(lines[0], "time,event,source,channel,pattern,by,reason,detail,origin");
  assert.ok(lines.some((l) => /,page started,multicast,2,/.test(l)), csv);
  assert.ok(lines.slice(1).every((l) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z,page /.test(l)), csv);
  await closePage(page);
});

// A settings file as the settings functions stored it.
function stored(screen) {
  return JSON.parse(fs.readFileSync(path.join(CONFIG, `Config_${screen}.json`), "utf8"));
}

test("each kind of control stores its value as the settings hold it", { timeout: 90000 }, async () => {
  const page = await openPage();
  // [page, field, how, what is typed or chosen, the stored value]
  const cases = [
    ["Multicast", "mul_beep5", "check", null, 1],
    ["Multicast", "mul_cod5", "select", "G.722", 9],
    ["Multicast", "mul_port5", "fill", "5100", 5100],
    ["Multicast", "mul_ip5", "fill", "239.0.1.55", "239.0.1.55"],
    ["Pattern?item=2", "pat_patoptype2", "select", "contact output", 3],
    ["Media?item=1", "med_setname1", "fill", "Chimes", "Chimes"],
    ["Pattern?item=2", "pat_medsor2", "select", "Chimes", "Chimes"],
    ["Pattern?item=2", "pat_patname2", "fill", "Lobby relay", "Lobby relay"],
    ["GPIO", "gpi_intri", "select", "active low", 2],
    ["Audio", "sp_mavol", "fill", "90", 90],
  ];
  for (const [where, field, how, input, want] of cases) {
    await page.goto(`${BASE}/settings/${where}`);
    const id = `#f-${field}`;
    const label = await page.$eval(id, (e) => e.labels.length > 0 || e.hasAttribute("aria-labelledby"));
    assert.ok(label, `${field} has no label`);
    if (how === "check") await page.check(id);
    else if (how === "select") await page.selectOption(id, { label: input });
    else await page.fill(id, input);
    await page.click("#save");
    assert.match(await page.textContent("#notices"), /Stored 1 value/, field);
    const screen = where.split("?")[0];
    assert.deepEqual(stored(screen)[field], want, field);
  }
  // A switch turned off again stores 0, and the number input keeps the field's range.
  await page.goto(BASE + "/settings/Multicast");
  await page.uncheck("#f-mul_beep5");
  await page.click("#save");
  assert.equal(stored("Multicast").mul_beep5, 0);
  assert.equal(await page.getAttribute("#f-mul_port5", "max"), "65535");
  assert.equal(await page.getAttribute("#f-mul_port5", "type"), "number");
  // On a phone's width the channels still fit the page by scrolling their own table.
  await page.setViewportSize({ width: 390, height: 800 });
  const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(wide, false, "the page is wider than the phone");
  await closePage(page);
});

// Every settings file, parsed, without the password values a backup leaves out.
function settingsWithoutPasswords() {
  const out = {};
  for (const f of fs.readdirSync(CONFIG).filter((n) => /^Config_.*\.json$/.test(n)).sort()) {
    const v = JSON.parse(fs.readFileSync(path.join(CONFIG, f), "utf8"));
    for (const k of Object.keys(v)) if (/pass/i.test(k)) delete v[k];
    out[f] = v;
  }
  return out;
}

test("a priority save offers the restart, and the restart brings the console back", { timeout: 180000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/settings/Priority");
  await page.fill("#f-pri_type3", "40");
  await page.click("#save");
  assert.match(await page.textContent("#notices"), /Priorities: applies after restart/);
  const before = fs.readFileSync(EVENTS, "utf8").split("\n").length;
  await page.click("#restart-now");
  assert.match(await page.textContent("#restart-state"), /restarting/);
  // The page goes back to the status once the unit has woken up again.
  await page.waitForURL(BASE + "/status", { timeout: 90000 });
  const log = fs.readFileSync(EVENTS, "utf8").split("\n").slice(before - 1).join("\n");
  assert.match(log, /restart requested/);
  assert.match(log, /system wake up sequence end:0/);
  await until("the status", async () =>
    /^idle/.test(await page.textContent("#now")), 20000);
  await closePage(page);
});

test("backup, a refused restore writes nothing, factory reset, restore gives the same settings", { timeout: 240000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/maintenance");
  assert.match(await page.textContent("#version"), /Build/);
  const source = settingsWithoutPasswords();
  const text = await page.evaluate(async () => (await fetch("/maintenance/backup")).text());
  assert.ok(!text.includes("Sip-secret-1"), "a password in the backup");
  const backup = JSON.parse(text);
  assert.equal(backup.format, "qel-settings-backup");
  assert.equal(backup.version, 1);
  const st = await page.evaluate(async () => (await fetch("/api/status")).json());
  assert.equal(backup.unit.ip, st.ip);
  assert.equal(backup.unit.name, st.name);
  await page.screenshot({ path: path.join(ARTIFACTS, "maintenance.png"), fullPage: true });

  // One bad screen among good ones: nothing is written and the refusal is named.
  const bad = JSON.parse(text);
  bad.screens.Multicast.mul_port4 = 70000;
  bad.screens.Network.net_name = "changed-by-a-bad-restore";
  const files = () => fs.readdirSync(CONFIG).filter((n) => n.startsWith("Config_")).sort()
    .map((n) => fs.readFileSync(path.join(CONFIG, n), "utf8")).join("\n");
  const untouched = files();
  await page.setInputFiles("#restore-file", { name: "bad.json", mimeType: "application/json",
    buffer: Buffer.from(JSON.stringify(bad)) });
  await page.click("#restore");
  assert.match(await page.textContent("#restore-refused"), /Multicast: mul_port4/);
  assert.match(await page.textContent("#notices"), /refused, nothing was written/);
  assert.equal(files(), untouched);

  // Factory reset: asked twice, then the unit restarts with the factory settings.
  await page.click("#factory-reset");
  assert.match(await page.textContent("#confirm-text"), /cannot be undone/);
  await page.click("#confirm-reset");
  await page.waitForURL(BASE + "/status", { timeout: 90000 });
  assert.match(fs.readFileSync(path.join(CONFIG, "Config_Multicast.json"), "utf8"),
    /"mul_en2": 0,/);
  assert.notDeepEqual(settingsWithoutPasswords(), source);
  // The console's passwords are kept: the session goes on and a new login works.
  assert.ok(fs.existsSync(path.join(CONFIG, "webui_accounts.json")));

  await page.goto(BASE + "/maintenance");
  await page.setInputFiles("#restore-file", { name: "backup.json", mimeType: "application/json",
    buffer: Buffer.from(text) });
  await page.click("#restore");
  assert.match(await page.textContent("#notices"), /Restore: 13 screens written/);
  assert.deepEqual(settingsWithoutPasswords(), source);
  await page.goto(BASE + "/history?kind=maintenance");
  const rows = await historyRows(page);
  assert.ok(rows.some((r) => /^settings restored/.test(r)), rows.join("\n"));
  assert.ok(rows.some((r) => /^factory reset/.test(r)), rows.join("\n"));
  await closePage(page);
});

test("patterns page and search by keyboard; priorities move up and down", { timeout: 90000 }, async () => {
  const page = await openPage();
  await page.goto(BASE + "/settings/Pattern");
  assert.equal(await page.locator("#patterns tbody tr").count(), 20);
  assert.match(await page.textContent("#pat-page"), /page 1 of 5/);
  await page.click("#pat-next");
  assert.match(await page.textContent("#pat-page"), /page 2 of 5/);
  assert.equal(await page.textContent("#patterns tbody tr td"), "21");
  // Keyboard alone: the search field, Enter, then the link to the pattern found.
  await page.focus("#pat-search");
  await page.keyboard.type("lobby");
  await page.keyboard.press("Enter");
  await page.waitForURL(/q=lobby/);
  assert.deepEqual(await page.$$eval("#patterns tbody tr", (r) => r.map((e) => e.textContent)),
    ["2Lobby relaycontact output"]);
  await page.focus("#pat-link-2");
  await page.keyboard.press("Enter");
  await page.waitForURL(/item=2/);
  assert.equal(await page.inputValue("#f-pat_patname2"), "Lobby relay");

  await page.goto(BASE + "/settings/Priority");
  const order = () => page.$$eval("#priority-order li", (li) => li.map((e) => e.dataset.slot));
  const before = await order();
  const at = before.indexOf("3");
  assert.ok(at > 0);
  const above = before[at - 1];
  const pri = () => JSON.parse(fs.readFileSync(path.join(CONFIG, "Config_Priority.json"), "utf8"));
  const numbers = pri();
  await page.focus("#up-3");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#notices");
  assert.match(await page.textContent("#notices"), /applies after restart/);
  const after = await order();
  assert.equal(after.indexOf("3"), at - 1);
  assert.equal(after.indexOf(above), at);
  const moved = pri();
  assert.equal(moved.pri_type3, numbers[`pri_type${above}`] === numbers.pri_type3
    ? numbers.pri_type3 - 1 : numbers[`pri_type${above}`]);
  await page.click("#down-3");
  assert.equal((await order()).indexOf("3"), at);
  await closePage(page);
});
