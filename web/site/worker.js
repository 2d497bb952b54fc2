// worker.js - converts files off the page's thread, with the codec compiled to WebAssembly
"use strict";

// The page in one file runs this after the module's code, and hands over its bytes first; the
// served site loads both from beside the page.
if (typeof createVorl === "undefined") importScripts("vorl.js");

let ready = null;
function loaded() {
  if (!ready) {
    ready = fetch("vorl.wasm")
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
  if (event.data.module) {
    ready = createVorl({ wasmBinary: event.data.module });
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
  const status = vorl._vorl_web_convert(pack ? 1 : 0, at, input.length);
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
