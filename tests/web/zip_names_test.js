// zip_names_test.js - the names of the page's zip entries: apart from each other, marked as
// the page marks them, and never longer than a folder entry holds
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const site = process.argv[2];
const context = { self: {}, TextEncoder, Uint32Array, DataView, ArrayBuffer, Blob };
vm.runInNewContext(fs.readFileSync(path.join(site, "zip.js"), "utf8"), context);
const uniqueNames = context.self.vorlZipNames;
const bytes = (name) => Buffer.byteLength(name, "utf8");

assert.deepStrictEqual(
    uniqueNames([{ name: "wall.vrl" }, { name: "Wall.vrl" }, { name: "a" }, { name: "a" },
                 { name: ".swp" }, { name: ".swp" }, { name: "cut.swp", mark: " (damaged)" },
                 { name: "cut.swp", mark: " (damaged)" }]),
    ["wall.vrl", "Wall (2).vrl", "a", "a (2)", ".swp", ".swp (2)", "cut (damaged).swp",
     "cut (damaged) (2).swp"]);

// Names of 255 bytes, in one-byte and in multibyte characters: the stem gives way, whole
// characters at a time, to the mark and the number, which stay whole.
for (const stem of ["w".repeat(251), "é".repeat(125) + "w", "漢".repeat(83) + "ww"]) {
  const name = stem + ".vrl";
  assert.strictEqual(bytes(name), 255);
  const names = uniqueNames([{ name }, { name }, { name, mark: " (damaged)" },
                             { name, mark: " (damaged)" }]);
  assert.strictEqual(new Set(names).size, 4, names.join("\n"));
  for (const made of names) {
    assert.ok(bytes(made) <= 255, `${bytes(made)} bytes: ${made}`);
    assert.ok(!made.includes("\ufffd"), made);
  }
  assert.strictEqual(names[0], name);
  assert.ok(names[1].endsWith(" (2).vrl"), names[1]);
  assert.ok(names[2].endsWith(" (damaged).vrl"), names[2]);
  assert.ok(names[3].endsWith(" (damaged) (2).vrl"), names[3]);
}
console.log("zip names: all passed");
