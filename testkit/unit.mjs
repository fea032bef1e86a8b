// What the JavaScript tests of the whole unit share; they run inside a unit sandbox.
import { execFileSync } from "node:child_process";

const WEB = "/home/root/QEL_R8KM/Webserver";

// Written through the settings modules, as the console itself would; throws when the module
// refuses a value.
export function writeScreen(screen, values) {
  const code = `import json, sys, Config${screen} as m
v = json.loads(sys.argv[1]); ng = []
assert isinstance(m.WriteJson_${screen}(v, tuple(v), ng), dict) and not ng, ng`;
  execFileSync("python3", ["-c", code, JSON.stringify(values)], {
    env: { ...process.env, PYTHONPATH: WEB },
  });
}

// fn's first truthy value, polled every 100 ms; after `ms` an error naming `what`, with what
// `detail` returns (say, the tail of the unit's output) below it.
export async function until(what, fn, ms = 10000, detail = () => "") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) {
      const more = detail();
      throw new Error(`timed out waiting for ${what}${more ? `\n${more}` : ""}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
