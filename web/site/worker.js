// worker.js - converts files off the page's thread, with the codec compiled to WebAssembly
"use strict";

// The page in one file runs this after the module's code, and hands over its bytes first; the
// served site loads both from beside the page.
if (typeof createVorl === "undefined") importScripts("vorl.js");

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

const messages = {
  2: (name) => `Input file "${name}" is too large to compress.`,
  3: (name) => `Could not convert "${name}".`,
};

// {id, name, pack, bytes} in; progress messages, then {id, type: "done", status, bytes}.
self.onmessage = async (event) => {
  if (event.data.modules) {
    inlineModules = event.data.modules;
    return;
  }
  const { id, name, pack, bytes } = event.data;
  const vorl = await loaded();
  vorl.onProgress = (done, total) => self.postMessage({ id, type: "progress", value: done / total });
  const input = new Uint8Array(bytes);
  const at = vorl._malloc(Math.max(input.length, 1));
  if (at === 0) {  // the module's memory cannot grow so far
    self.postMessage({ id, type: "done", status: 3,
                       message: `Not enough memory to convert "${name}".` });
    return;
  }
  vorl.HEAPU8.set(input, at);
  let status;
  try {
    status = vorl._vorl_web_convert(pack ? 1 : 0, at, input.length);
  } catch (error) {  // the module ran out of memory and ended: the next file gets a new one
    ready = null;
    self.postMessage({ id, type: "done", status: 3,
                       message: `Not enough memory to convert "${name}".` });
    return;
  }
  vorl._free(at);
  let result = null;
  if (status <= 1) {
    const start = vorl._vorl_web_result();
    result = vorl.HEAPU8.slice(start, start + vorl._vorl_web_result_size());
  }
  const message = status === 1 ? `Input file "${name}" is damaged or cut short.`
                : status > 1 ? messages[status](name) : "";
  self.postMessage({ id, type: "done", status, message, bytes: result && result.buffer },
                   result ? [result.buffer] : []);
};
