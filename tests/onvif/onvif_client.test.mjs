// The unit's ONVIF service against npm's `onvif` client library in the peer namespace, and
// its stream against ffprobe and a back-channel client: device_manager starts the arbiter
// (which starts nvtd) and rtsp_agent (which starts streamd), as on the device.
// Runs inside a unit sandbox (tools/unit run -- node onvif_client.test.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as unit from "../../testkit/unit.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = "/home/root/QEL_R8KM/Application";
const UNIT = "192.168.10.50";
const USER = "viewer";
const PASS = "pa55-word";
const NAME = "Hall 3 speaker";
const BACKCHANNEL = process.env.QEL_BACKCHANNEL_CLIENT;
// streamd records into its own folder beside the unit's: it no longer runs as root.
const BACKCHANNEL_WAV = "/tmp/qel_audio_onvif/onvif.wav";

let manager;
let output = "";
const children = [];

const { writeScreen } = unit;
// A time-out shows the tail of the unit's output.
const until = (what, fn, ms = 15000) => unit.until(what, fn, ms, () => output.slice(-3000));

const seen = (text, from = 0) => until(`"${text}"`, () => output.indexOf(text, from) >= 0);

// A command on the peer side of eth1: its status and output.
function peer(args, timeout = 30000) {
  const r = spawnSync("nsenter", [`--net=${process.env.UNIT_PEER_NETNS}`, ...args], {
    encoding: "utf8", timeout,
  });
  return { status: r.status, out: (r.stdout || "") + (r.stderr || "") };
}

function client(...args) {
  const r = peer(["node", path.join(HERE, "onvif_peer.mjs"), ...args]);
  try {
    return { status: r.status, ...JSON.parse(r.out) };
  } catch {
    return { status: r.status, error: r.out };
  }
}

function withLogin(uri) {
  return uri.replace("rtsp://", `rtsp://${USER}:${PASS}@`);
}

// How much of the newest half second of a 16-bit WAV file is a tone of `freq` (Goertzel).
function toneShare(file, freq) {
  let wav;
  try { wav = fs.readFileSync(file); } catch { return 0; }
  if (wav.length < 44 + 800) return 0;
  const rate = wav.readUInt32LE(24), chans = wav.readUInt16LE(22);
  const frames = Math.floor((wav.length - 44) / (2 * chans));
  const n = Math.min(frames, Math.floor(rate / 2)), first = frames - n;
  const w = (2 * Math.PI * freq) / rate, coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0, energy = 0;
  for (let i = 0; i < n; i++) {
    const x = wav.readInt16LE(44 + (first + i) * 2 * chans) / 32768;
    energy += x * x;
    const s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (energy / n < 1e-4) return 0;
  return (2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2)) / (n * energy);
}

function setRtsp(codec) {
  fs.writeFileSync(path.join(APP, "Rtsp.conf"), `PORT=554\nCODEC=${codec}\n`);
}

before(async () => {
  writeScreen("Onvif", { au_onvifact: 1, au_onvifuser: USER, au_onvifpass: PASS });
  writeScreen("Network", { net_name: NAME, net_ipaddr: UNIT, net_defgate: "192.168.10.1" });
  fs.writeFileSync(path.join(APP, "startup_list.txt"),
    "./prio_arbiter\n./io_event\n./mcast_player\n./mcast_monitor\n./rtsp_agent\n");
  setRtsp(0);
  manager = spawn("./device_manager", [], {
    cwd: APP, detached: true, stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, EQPMNG_HANDSHAKE_TIMEOUT: "20" },
  });
  children.push(manager);
  for (const s of [manager.stdout, manager.stderr]) s.on("data", (d) => { output += d; });
  await seen("nvtd: ONVIF service on port 8080");
  await seen("streamd: serving rtsp://0.0.0.0:554/audio");
  await seen("nvtd: discovery Hello from " + UNIT);
});

after(() => {
  // streamd and the pipeline host run in sessions of their own and keep the pipes open.
  manager.stdout.destroy();
  manager.stderr.destroy();
  for (const c of children) {
    try { process.kill(-c.pid, "SIGKILL"); } catch { /* gone */ }
  }
});

test("discovery finds the unit with its name, model and service address", () => {
  const found = client("discover");
  assert.equal(found.status, 0, JSON.stringify(found));
  const match = found.units.find((u) => u.xaddrs.includes(`http://${UNIT}:8080/onvif/device_service`));
  assert.ok(match, JSON.stringify(found));
  assert.match(match.address, /^urn:uuid:[0-9a-f-]{36}$/);
  assert.ok(match.scopes.includes("onvif://www.onvif.org/name/" + encodeURIComponent(NAME)),
    match.scopes.join(" "));
  assert.ok(match.scopes.some((s) => s.startsWith("onvif://www.onvif.org/hardware/Horn")),
    match.scopes.join(" "));
  assert.ok(match.scopes.includes("onvif://www.onvif.org/type/audio_encoder"));
});

test("node-onvif finds the unit, reads its name and model, and gets the audio profile", () => {
  const found = client("node-onvif-discover");
  assert.equal(found.status, 0, JSON.stringify(found));
  const unit = found.units.find((u) =>
    u.xaddrs.includes(`http://${UNIT}:8080/onvif/device_service`));
  assert.ok(unit, JSON.stringify(found));
  assert.equal(unit.name, NAME);
  assert.match(unit.hardware, /^Horn/);
  for (const [pass, ok] of [[PASS, true], ["wrong-one", false]]) {
    const got = client("node-onvif-profile", UNIT, USER, pass);
    assert.equal(got.status === 0, ok, JSON.stringify(got));
    if (!ok) continue;
    assert.equal(got.token, "audio");
    assert.equal(got.encoding, "G711");
    assert.equal(got.sampleRate, 8);
    assert.equal(got.uris.RTSP, `rtsp://${UNIT}:554/audio`);
    assert.equal(got.uris.UDP, `rtsp://${UNIT}:554/audio`);
  }
});

test("discovery follows the ONVIF screen: Bye when it is turned off, Hello when on", async () => {
  let mark = output.length;
  writeScreen("Onvif", { au_onvifact: 0 });
  await seen("nvtd: discovery Bye from " + UNIT, mark);
  const none = client("discover");
  assert.deepEqual(none.units, [], JSON.stringify(none));
  mark = output.length;
  writeScreen("Onvif", { au_onvifact: 1 });
  await seen("nvtd: discovery Hello from " + UNIT, mark);
  assert.equal(client("discover").units.length, 1);
});

test("both logins list the audio profile and its stream URIs", () => {
  for (const mode of ["wssecurity", "digest"]) {
    const got = client("profiles", UNIT, USER, PASS, mode);
    assert.equal(got.status, 0, `${mode}: ${JSON.stringify(got)}`);
    assert.equal(got.token, "audio");
    assert.equal(got.encoding, "G711");
    assert.equal(got.source, "mic");
    assert.equal(got.output, "speaker");
    assert.equal(got.decoder, "adec");
    for (const protocol of ["RTSP", "UDP", "TCP"]) {
      assert.equal(got.uris[protocol], `rtsp://${UNIT}:554/audio`, `${mode} ${protocol}`);
    }
  }
});

test("the stream URI names the address the client reached, a new one without a restart", () => {
  execFileSync("ip", ["addr", "add", "192.168.10.51/24", "dev", "eth1"]);
  try {
    const got = client("profiles", "192.168.10.51", USER, PASS);
    assert.equal(got.status, 0, JSON.stringify(got));
    assert.equal(got.uris.RTSP, "rtsp://192.168.10.51:554/audio");
  } finally {
    execFileSync("ip", ["addr", "del", "192.168.10.51/24", "dev", "eth1"]);
  }
});

// Each refused client below fails two logins at most before a login of its own succeeds:
// the unit's limit of five failures in a row per address is not reached.
test("a wrong password is refused by both logins, and so is a replayed request", async () => {
  const mark = output.length;
  for (const mode of ["wssecurity", "digest"]) {
    const got = client("profiles", UNIT, USER, "wrong-one", mode);
    assert.notEqual(got.status, 0, `${mode}: ${JSON.stringify(got)}`);
    assert.equal(got.token, undefined);
  }
  const replay = client("replay", UNIT, USER, PASS);
  assert.equal(replay.first, "ok", JSON.stringify(replay));
  assert.notEqual(replay.again, "ok", JSON.stringify(replay));
  await seen("nonce used before", mark);
});

test("each payload type of Rtsp.conf is named by the profile and is what ffprobe finds", async () => {
  // Each a change from the one before, so that streamd says when it serves it.
  const cases = [
    { codec: 8, encoding: "G711", ffprobe: "pcm_alaw" },
    { codec: 9, encoding: "G722", ffprobe: "adpcm_g722" },
    { codec: 11, encoding: "L16", ffprobe: "pcm_s16be" },
    { codec: 96, encoding: "L16", ffprobe: "pcm_s16be" },
    { codec: 0, encoding: "G711", ffprobe: "pcm_mulaw" },
  ];
  for (const c of cases) {
    const mark = output.length;
    setRtsp(c.codec);
    await seen(`streamd: serving rtsp://0.0.0.0:554/audio payload ${c.codec}`, mark);
    const got = client("profiles", UNIT, USER, PASS);
    assert.equal(got.status, 0, JSON.stringify(got));
    assert.equal(got.encoding, c.encoding, `payload ${c.codec}`);
    for (const protocol of ["tcp", "udp"]) {
      const probe = peer(["ffprobe", "-hide_banner", "-rtsp_transport", protocol,
        "-show_entries", "stream=codec_name", "-of", "csv=p=0", withLogin(got.uris.RTSP)]);
      assert.equal(probe.status, 0, probe.out);
      assert.match(probe.out, new RegExp(`^${c.ffprobe}$`, "m"), `${c.codec} ${protocol}`);
    }
  }
});

test("the back channel, set up from the profile's decoder, is heard on the unit's output",
  async () => {
    const got = client("profiles", UNIT, USER, PASS);
    assert.equal(got.decoder, "adec", JSON.stringify(got));
    fs.rmSync(BACKCHANNEL_WAV, { force: true });
    const sender = spawn("nsenter", [`--net=${process.env.UNIT_PEER_NETNS}`, BACKCHANNEL,
      got.uris.RTSP, USER, PASS, "440"], { detached: true, stdio: "ignore" });
    children.push(sender);
    await until("the back channel's tone in " + BACKCHANNEL_WAV,
      () => toneShare(BACKCHANNEL_WAV, 440) > 0.6, 20000);
    process.kill(-sender.pid, "SIGKILL");
  });
