// Stand-in for the page's build, used until the web build exists.
const root = document.getElementById("root");
const shell = typeof window.__VORSEL__ === "object";
root.textContent = shell ? "Vorsel (page not built)" : "This page needs the Vorsel shell";
root.dataset.ready = "1";
