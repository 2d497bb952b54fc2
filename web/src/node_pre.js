// node_pre.js - under Node, the module's bytes are read from beside this file: Node's own fetch
// takes no file names, so a caller need not hand them over as a browser's worker does.
if (typeof process === "object" && process.versions && process.versions.node &&
    !Module["wasmBinary"]) {
  Module["wasmBinary"] = require("fs").readFileSync(require("path").join(__dirname, "vorl.wasm"));
}
