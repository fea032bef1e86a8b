// An ONVIF client as a video-management system runs one, through npm's `onvif` library:
//   node onvif_peer.mjs discover                      WS-Discovery probe, the units found
//   node onvif_peer.mjs profiles HOST USER PASS [digest]
//                                                      connect, the audio profile, stream URIs
//   node onvif_peer.mjs replay HOST USER PASS         one signed request sent twice
// and the same first two through npm's `node-onvif`, a client of its own making:
//   node onvif_peer.mjs node-onvif-discover
//   node onvif_peer.mjs node-onvif-profile HOST USER PASS
// Prints one JSON line; exits 1 when the client library reports an error.
import onvif from "onvif";
import nodeOnvif from "node-onvif";

const [command, host, user, pass, mode] = process.argv.slice(2);

function done(result, failed = false) {
  process.stdout.write(JSON.stringify(result, null, 1) + "\n");
  process.exit(failed ? 1 : 0);
}

function call(cam, name, ...args) {
  return new Promise((resolve, reject) => {
    cam[name](...args, (err, value) => (err ? reject(err) : resolve(value)));
  });
}

async function discover() {
  const found = [];
  onvif.Discovery.on("error", () => {}); // other hosts' answers are not ours to judge
  await new Promise((resolve) => {
    onvif.Discovery.probe({ timeout: 3000, resolve: false }, (_err, matches) => {
      for (const m of matches || []) {
        const match = m.probeMatches.probeMatch;
        found.push({
          address: match.endpointReference.address,
          xaddrs: String(match.XAddrs).split(" "),
          scopes: String(match.scopes).split(" "),
        });
      }
      resolve();
    });
  });
  done({ units: found }, found.length === 0);
}

async function connect() {
  const cam = new onvif.Cam({
    hostname: host, port: 8080, username: user, password: pass, autoconnect: false,
    useWSSecurity: mode !== "digest",
  });
  await new Promise((resolve, reject) => cam.connect((err) => (err ? reject(err) : resolve())));
  return cam;
}

async function profiles() {
  const cam = await connect();
  // connect() has asked for the profiles already; asking again proves the login holds.
  const list = await call(cam, "getProfiles");
  const p = list[0];
  const uris = {};
  for (const protocol of ["RTSP", "UDP", "TCP"]) {
    const got = await call(cam, "getStreamUri", { protocol, profileToken: p.$.token });
    uris[protocol] = got.uri;
  }
  const info = await call(cam, "getDeviceInformation");
  done({
    token: p.$.token,
    name: p.name,
    encoding: p.audioEncoderConfiguration?.encoding,
    sampleRate: p.audioEncoderConfiguration?.sampleRate,
    source: p.audioSourceConfiguration?.sourceToken,
    output: p.extension?.audioOutputConfiguration?.outputToken,
    decoder: p.extension?.audioDecoderConfiguration?.$?.token,
    uris,
    model: info.model,
  });
}

async function replay() {
  const cam = await connect();
  const body = cam._envelopeHeader() +
    '<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>' + cam._envelopeFooter();
  const send = () => new Promise((resolve) => {
    cam._request({ service: "media", body }, (err) => resolve(err ? String(err) : "ok"));
  });
  done({ first: await send(), again: await send() });
}

async function nodeOnvifDiscover() {
  const found = (await nodeOnvif.startProbe()).map((d) => ({
    address: d.urn, xaddrs: d.xaddrs, scopes: d.scopes,
    name: decodeURIComponent(d.name), hardware: decodeURIComponent(d.hardware),
  }));
  done({ units: found }, found.length === 0);
}

async function nodeOnvifProfile() {
  const device = new nodeOnvif.OnvifDevice({
    xaddr: `http://${host}:8080/onvif/device_service`, user, pass,
  });
  const info = await device.init();
  const p = device.getCurrentProfile();
  done({
    token: p.token, encoding: p.audio.encoder?.encoding, sampleRate: p.audio.encoder?.samplerate,
    source: p.audio.source?.token, uris: { UDP: p.stream.udp, RTSP: p.stream.rtsp },
    model: info.Model,
  });
}

const commands = {
  discover, profiles, replay, "node-onvif-discover": nodeOnvifDiscover,
  "node-onvif-profile": nodeOnvifProfile,
};
if (!commands[command]) {
  process.stderr.write("usage: onvif_peer.mjs [node-onvif-]discover | " +
    "profiles|replay|node-onvif-profile HOST USER PASS [digest]\n");
  process.exit(2);
}
commands[command]().catch((err) => done({ error: String(err && err.message ? err.message : err) },
  true));
