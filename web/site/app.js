// app.js - the page: files chosen or dropped, each converted in a worker, its result a link
"use strict";

(function () {
  const results = document.getElementById("results");
  const saveAll = document.getElementById("save-all");
  const clear = document.getElementById("clear");
  const summary = document.getElementById("summary");
  const counts = { converted: 0, damaged: 0, refused: 0, failed: 0 };
  // The format's largest plain input, as the first worker's module tells it; the page notes
  // the form of the codec that module runs (data-codec-form).
  let toldLimits;
  const limits = new Promise((resolve) => { toldLimits = resolve; });
  function ready(message) {
    document.body.dataset.codecForm = message.form;
    toldLimits(message);
  }
  const largestOnPage = 512 * 1024 * 1024;  // the page holds a file and its result at once
  const workers = [];
  const pending = new Map();  // id -> {item, progress, name, outputName, resolve}
  const finished = [];        // {name, bytes} of every result, for the zip
  let nextId = 0;
  let waiting = 0;  // files that wait for the module's limits
  let nextWorker = 0;

  // The page in one file holds its worker and module; the served site loads them beside it.
  const inlineWorker = document.getElementById("vorl-worker");
  const inlineModules = ["plain", "simd"].map((form) => document.getElementById(`vorl-module-${form}`));
  function startWorker() {
    if (!inlineWorker) return new Worker("worker.js");
    const source = new Blob([inlineWorker.textContent], { type: "text/javascript" });
    const worker = new Worker(URL.createObjectURL(source));
    const [plain, simd] = inlineModules.map(
      (element) => Uint8Array.from(atob(element.textContent.trim()), (c) => c.charCodeAt(0)));
    worker.postMessage({ modules: { plain, simd } }, [plain.buffer, simd.buffer]);
    return worker;
  }
  try {
    // A browser that does not tell its processor count gets two workers.
    for (let k = 0; k < Math.min(4, navigator.hardwareConcurrency || 2); k++) {
      const worker = startWorker();
      worker.onmessage = (event) =>
        event.data.type === "ready" ? ready(event.data) : receive(event.data);
      workers.push(worker);
    }
  } catch (error) {
    // Most browsers start no worker from a file beside a page opened from a folder.
    document.getElementById("files").disabled = true;
    const notice = element("p", "notice",
      "This browser does not let the page convert from here. Open vorl.html, the page in one " +
      "file, or serve this folder (python3 -m http.server) and open it from there.");
    document.querySelector("main").insertBefore(notice, document.querySelector(".choose"));
    return;
  }

  // The tool's names: the input's base name and the new extension, in lower case.
  function direction(name) {
    const extension = name.slice(-4).toLowerCase();
    if (extension === ".swp") return { pack: true, outputName: base(name) + ".vrl" };
    if (extension === ".vrl") return { pack: false, outputName: base(name) + ".swp" };
    return null;
  }
  function base(name) {
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(0, dot) : name.slice(0, 0);
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function refuse(item, text) {
    item.classList.add("refused");
    item.dataset.status = "refused";
    item.append(element("span", "message", text));
    count("refused");
  }

  function convert(file) {
    const item = element("li");
    item.append(element("span", "name", file.name));
    results.append(item);
    const chosen = direction(file.name);
    if (!chosen) {
      refuse(item, "Unsupported file type (must be .vrl or .swp).");
      return;
    }
    // Decided before the file is read: a browser cannot hold such a file in one buffer.
    waiting++;
    limits.then(({ maxPlainSize }) => {
      waiting--;
      if (!item.isConnected) return;  // cleared meanwhile
      if (chosen.pack && file.size > maxPlainSize) {
        refuse(item, texts["too large"](file.name));
      } else if (file.size > largestOnPage) {
        refuse(item, `Input file "${file.name}" is too large for this page; the Vorl tool ` +
                     "converts it.");
      } else {
        start(item, file, chosen);
      }
      settle();
    });
  }

  // The page is idle once no file waits for the module's limits and none is converting.
  function settle() {
    if (waiting === 0 && pending.size === 0) document.body.dataset.idle = "true";
  }

  function start(item, file, chosen) {
    const progress = element("progress");
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute("aria-label", `Converting ${file.name}`);
    item.append(progress);
    const id = nextId++;
    // A packed file keeps the time of its writing; an unpacked one gets its packed file's.
    const date = chosen.pack ? null : new Date(file.lastModified);
    pending.set(id, { item, progress, name: file.name, outputName: chosen.outputName, date });
    file.arrayBuffer().then((bytes) => {
      workers[nextWorker++ % workers.length].postMessage(
        { id, pack: chosen.pack, bytes }, [bytes]);
    }, () => receive({ id, type: "done", outcome: "unread" }));
  }

  // What the page says of a conversion that did not end complete, by the worker's word for it.
  const texts = {
    "damaged": (name) => `Input file "${name}" is damaged or cut short.`,
    "too large": (name) => `Input file "${name}" is too large to compress.`,
    "failed": (name) => `Could not convert "${name}".`,
    "no memory": (name) => `Not enough memory to convert "${name}".`,
    "unread": (name) => `Could not read input file "${name}".`,
  };

  function receive(message) {
    const job = pending.get(message.id);
    if (!job) return;
    if (message.type === "progress") {
      job.progress.value = message.value;
      return;
    }
    pending.delete(message.id);
    job.progress.remove();
    const { outcome } = message;
    if (outcome === "complete" || outcome === "damaged") {
      const bytes = new Uint8Array(message.bytes);
      const link = element("a", null, job.outputName);
      link.download = job.outputName;
      link.href = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
      link.dataset.status = outcome;
      job.item.append(link);
      // A damaged result says so in the zip too.
      const mark = outcome === "complete" ? "" : " (damaged)";
      finished.push({ name: job.outputName, mark, bytes, date: job.date || new Date() });
      saveAll.disabled = false;
    }
    if (outcome !== "complete") {
      job.item.classList.add(outcome === "damaged" ? "damaged" : "failed");
      job.item.append(element("span", "message", texts[outcome](job.name)));
    }
    count(outcome === "complete" ? "converted" : outcome === "damaged" ? "damaged" : "failed");
    settle();
  }

  // One line over the list: how many of each outcome.
  function count(outcome) {
    counts[outcome]++;
    const parts = [`${counts.converted} converted`];
    for (const key of ["damaged", "refused", "failed"]) {
      if (counts[key]) parts.push(`${counts[key]} ${key}`);
    }
    summary.textContent = parts.join(", ");
    clear.disabled = false;
  }

  // Empties the list and the zip; conversions still running are dropped with it.
  clear.addEventListener("click", () => {
    for (const { item } of pending.values()) item.remove();
    pending.clear();
    for (const link of results.querySelectorAll("a")) URL.revokeObjectURL(link.href);
    results.replaceChildren();
    finished.length = 0;
    for (const key of Object.keys(counts)) counts[key] = 0;
    summary.textContent = "";
    saveAll.disabled = true;
    clear.disabled = true;
    document.body.dataset.idle = "true";
  });

  function convertAll(files) {
    if (files.length > 0) delete document.body.dataset.idle;
    for (const file of files) convert(file);
    settle();
  }

  // Every result in one archive, as the page would save it.
  window.vorlResultsZip = () => self.vorlZip(finished);

  saveAll.addEventListener("click", () => {
    const link = element("a");
    link.download = "textures.zip";
    link.href = URL.createObjectURL(window.vorlResultsZip());
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  });

  const input = document.getElementById("files");
  input.addEventListener("change", () => {
    convertAll(Array.from(input.files));
    input.value = "";
  });
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    convertAll(Array.from(event.dataTransfer.files));
  });
  document.body.dataset.idle = "true";
})();
