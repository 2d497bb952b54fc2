// worker.js - converts files off the page's thread, with the codec compiled to WebAssembly
"use strict";

// The page in one file runs this after the module's code, and hands over its bytes first; the
// served site loads both from beside the page.
const served = typeof createVorl === "undefined";
if (served) importScripts("vorl.js");

// Whether the engine runs WebAssembly SIMD: a module whose one function makes a vector
// validates only where it does. Such an engine gets the module whose decoder uses vectors.
const simd = WebAssembly.validate(new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0,  // the magic word and version
  1, 5, 1, 96, 0, 1, 123,       // one type: no parameters, one v128 result
  3, 2, 1, 0,                   // one function of that type
  10, 8, 1, 6, 0, 65, 0, 253, 15, 11,  // its body: i32.const 0, i8x16.splat, end
]));

let ready = null;
let inlineModules = null;  // the page in one file hands both modules over
function loaded() {
  if (!ready) {
    ready = inlineModules
      ? createVorl({ wasmBinary: simd ? inlineModules.simd : inlineModules.plain })
      : fetch(simd ? "vorl-simd.wasm" : "vorl.wasm")
          .then((response) => response.arrayBuffer())
          .then((bytes) => createVorl({ wasmBinary: new Uint8Array(bytes) }));
  }
  return ready;
}

// Told to the page once the module is loaded: the form of the codec it runs, by the module's
// own account ("ssse3" for the one in vectors, "portable"), and its limit, above which the page
// refuses a plain file before reading it.
function tellReady() {
  loaded().then((vorl) => self.postMessage({ type: "ready",
                                             form: vorl.UTF8ToString(vorl._vorl_web_form()),
                                             maxPlainSize: vorl._vorl_web_max_plain_size() }));
}

// {id, pack, bytes} in; progress messages, then {id, type: "done", outcome, bytes}: the
// module's word for how the conversion ended ("complete", "damaged", "too large", "failed"),
// or "no memory"; the page words it. The bytes come with "complete" and "damaged".
self.onmessage = async (event) => {
  if (event.data.modules) {
    inlineModules = event.data.modules;
    tellReady();
    return;
  }
  const { id, pack, bytes } = event.data;
  const vorl = await loaded();
  vorl.onProgress = (done, total) => self.postMessage({ id, type: "progress", value: done / total });
  const input = new Uint8Array(bytes);
  const at = vorl._malloc(Math.max(input.length, 1));
  if (at === 0) {  // the module's memory cannot grow so far
    self.postMessage({ id, type: "done", outcome: "no memory" });
    return;
  }
  vorl.HEAPU8.set(input, at);
  let status;
  try {
    status = vorl._vorl_web_convert(pack ? 1 : 0, at, input.length);
  } catch (error) {  // the module ran out of memory and ended: the next file gets a new one
    ready = null;
    self.postMessage({ id, type: "done", outcome: "no memory" });
    return;
  }
  vorl._free(at);
  const outcome = vorl.UTF8ToString(vorl._vorl_web_outcome(status));
  let result = null;
  if (outcome === "complete" || outcome === "damaged") {
    const start = vorl._vorl_web_result();
    result = vorl.HEAPU8.slice(start, start + vorl._vorl_web_result_size());
  }
  self.postMessage({ id, type: "done", outcome, bytes: result && result.buffer },
                   result ? [result.buffer] : []);
};

if (served) tellReady();
