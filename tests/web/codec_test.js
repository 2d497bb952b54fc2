// codec_test.js - the codec compiled to WebAssembly gives the native tool's bytes, under Node
//
// Usage: node codec_test.js SITE NATIVE_VORL [CORPUS]; without the corpus, generated textures.
// Each texture is packed by both (every byte compared), unpacked by both, and cut short; by each
// of the two modules (without and with SIMD), which both tell their progress.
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

// Noise that packs to more than 1 MiB, whose unpacking tells its progress as it goes.
function large() {
  const bytes = Buffer.alloc(1200 << 10);
  let state = 11;
  for (let k = 0; k < bytes.length; k++) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[k] = state >>> 24;
  }
  return { name: "noise.swp", bytes };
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
  const modules = {};
  for (const name of ["vorl.wasm", "vorl-simd.wasm"]) {
    modules[name] = await createVorl({ wasmBinary: fs.readFileSync(path.join(site, name)) });
  }
  const vorl = modules["vorl.wasm"];
  // Under Node the module also finds its bytes by itself.
  const alone = await createVorl();
  if (alone.UTF8ToString(alone._vorl_web_version()) !== vorl.UTF8ToString(vorl._vorl_web_version())) {
    throw new Error("the module does not load by itself under Node");
  }
  const convert = (module, pack, bytes) => {
    let calls = 0;
    module.onProgress = () => { calls++; };
    const at = module._malloc(Math.max(bytes.length, 1));
    module.HEAPU8.set(bytes, at);
    const status = module._vorl_web_convert(pack ? 1 : 0, at, bytes.length);
    module._free(at);
    const start = module._vorl_web_result();
    const result = Buffer.from(module.HEAPU8.slice(start, start + module._vorl_web_result_size()));
    return { outcome: module.UTF8ToString(module._vorl_web_outcome(status)), bytes: result, calls };
  };
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vorl-web-"));
  const inputs = (corpus && fs.existsSync(corpus)
    ? fs.readdirSync(corpus).filter((n) => n.endsWith(".swp")).sort()
        .map((n) => ({ name: n, bytes: fs.readFileSync(path.join(corpus, n)) }))
    : generated()).concat([large()]);
  let failures = 0;
  const fail = (what) => { failures++; console.log("failed:", what); };
  // The page refuses a plain file above the format's limit by the module's word for it.
  if (vorl._vorl_web_max_plain_size() !== 2 ** 31 - 1 - 24) fail("the module's limit");
  // Each module runs the form it was built for: the vectors' module its lanes.
  for (const [name, form] of [["vorl.wasm", "portable"], ["vorl-simd.wasm", "ssse3"]]) {
    const ran = modules[name].UTF8ToString(modules[name]._vorl_web_form());
    if (ran !== form) fail(`${name} runs the ${ran} form`);
  }
  for (const input of inputs) {
    const plainFile = path.join(folder, "in", input.name);
    fs.mkdirSync(path.dirname(plainFile), { recursive: true });
    fs.writeFileSync(plainFile, input.bytes);
    const packedByTool = native(plainFile, folder).bytes;
    const packedFile = path.join(folder, "in", "t.vrl");
    fs.writeFileSync(packedFile, packedByTool);
    const unpackedByTool = native(packedFile, folder).bytes;
    const cut = packedByTool.subarray(0, Math.floor(packedByTool.length / 2));
    fs.writeFileSync(packedFile, cut);
    const cutByTool = native(packedFile, folder);
    for (const [name, module] of Object.entries(modules)) {
      const what = `${input.name}, ${name}`;
      const packed = convert(module, true, input.bytes);
      if (packed.outcome !== "complete" || !packed.bytes.equals(packedByTool)) {
        fail(`${what}: packs to other bytes than the tool's`);
      }
      const back = convert(module, false, packed.bytes);
      const plain = back.bytes.subarray(0, input.bytes.length);
      if (back.outcome !== "complete" || !plain.equals(input.bytes) ||
          back.bytes.length > input.bytes.length + 24 ||
          back.bytes.subarray(input.bytes.length).some((b) => b !== 0) ||
          !back.bytes.equals(unpackedByTool)) {
        fail(`${what}: does not unpack as the tool does`);
      }
      // The end always; packing tells the start of any work, and steps between them once the
      // work is large; unpacking tells them only from 1 MiB of packed input.
      const least = input.bytes.length === 0 ? 1 : input.bytes.length >= 256 << 10 ? 3 : 2;
      const leastBack = packed.bytes.length >= 1 << 20 ? 3 : 1;
      if (packed.calls < least || back.calls < leastBack ||
          (packed.bytes.length < 1 << 20 && back.calls !== 1)) {
        fail(`${what}: tells too little progress (${packed.calls} and ${back.calls} calls)`);
      }
      const damaged = convert(module, false, cut);
      if ((damaged.outcome === "damaged") !== (cutByTool.status === 1) ||
          !damaged.bytes.equals(cutByTool.bytes)) {
        fail(`${what}: cut short, unpacks otherwise than the tool`);
      }
    }
  }
  fs.rmSync(folder, { recursive: true, force: true });
  console.log(`${inputs.length - failures} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
})();
