// codec_test.js - the codec compiled to WebAssembly gives the native tool's bytes, under Node
//
// Usage: node codec_test.js SITE NATIVE_VORL [CORPUS]; without the corpus, generated textures.
// Each texture is packed by both (every byte compared), unpacked by both, and cut short.
"use strict";

const { spawnSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [site, tool, corpus] = process.argv.slice(2);
const createVorl = require(path.resolve(site, "vorl.js"));

// What the native tool writes for `input`, started as if it lay in `folder`.
function native(input, folder) {
  const run = spawnSync(tool, [input], { argv0: path.join(folder, "Vorl"), cwd: folder,
                                         stdio: ["ignore", "ignore", "inherit"] });
  const name = path.join(folder, path.basename(input, path.extname(input)) +
                                 (input.toLowerCase().endsWith(".swp") ? ".vrl" : ".swp"));
  const bytes = fs.readFileSync(name);
  fs.unlinkSync(name);
  return { bytes, status: run.status };
}

function generated() {
  const inputs = [];
  let state = 7;
  for (const size of [0, 1, 1000, 4096, 70000, 300001]) {
    const bytes = Buffer.alloc(size);
    for (let k = 0; k < size; k++) {
      state = (state * 1103515245 + 12345) >>> 0;
      bytes[k] = k % 3 ? state >>> 24 : k & 0xff;
    }
    inputs.push({ name: `generated${size}.swp`, bytes });
  }
  return inputs;
}

(async () => {
  const vorl = await createVorl({ wasmBinary: fs.readFileSync(path.join(site, "vorl.wasm")) });
  // Under Node the module also finds its bytes by itself.
  const alone = await createVorl();
  if (alone.UTF8ToString(alone._vorl_web_version()) !== vorl.UTF8ToString(vorl._vorl_web_version())) {
    throw new Error("the module does not load by itself under Node");
  }
  const convert = (pack, bytes) => {
    const at = vorl._malloc(Math.max(bytes.length, 1));
    vorl.HEAPU8.set(bytes, at);
    const status = vorl._vorl_web_convert(pack ? 1 : 0, at, bytes.length);
    vorl._free(at);
    const start = vorl._vorl_web_result();
    return { status, bytes: Buffer.from(vorl.HEAPU8.slice(start, start + vorl._vorl_web_result_size())) };
  };
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vorl-web-"));
  const inputs = corpus && fs.existsSync(corpus)
    ? fs.readdirSync(corpus).filter((n) => n.endsWith(".swp")).sort()
        .map((n) => ({ name: n, bytes: fs.readFileSync(path.join(corpus, n)) }))
    : generated();
  let failures = 0;
  const fail = (what) => { failures++; console.log("failed:", what); };
  for (const input of inputs) {
    const plainFile = path.join(folder, "in", input.name);
    fs.mkdirSync(path.dirname(plainFile), { recursive: true });
    fs.writeFileSync(plainFile, input.bytes);
    const packed = convert(true, input.bytes);
    if (packed.status !== 0 || !packed.bytes.equals(native(plainFile, folder).bytes)) {
      fail(`${input.name}: packs to other bytes than the tool's`);
    }
    const packedFile = path.join(folder, "in", "t.vrl");
    fs.writeFileSync(packedFile, packed.bytes);
    const back = convert(false, packed.bytes);
    const plain = back.bytes.subarray(0, input.bytes.length);
    if (back.status !== 0 || !plain.equals(input.bytes) || back.bytes.length > input.bytes.length + 24 ||
        back.bytes.subarray(input.bytes.length).some((b) => b !== 0) ||
        !back.bytes.equals(native(packedFile, folder).bytes)) {
      fail(`${input.name}: does not unpack as the tool does`);
    }
    const cut = packed.bytes.subarray(0, Math.floor(packed.bytes.length / 2));
    fs.writeFileSync(packedFile, cut);
    const damaged = convert(false, cut);
    const tools = native(packedFile, folder);
    if ((damaged.status === 1) !== (tools.status === 1) || !damaged.bytes.equals(tools.bytes)) {
      fail(`${input.name}: cut short, unpacks otherwise than the tool`);
    }
  }
  fs.rmSync(folder, { recursive: true, force: true });
  console.log(`${inputs.length - failures} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
})();
