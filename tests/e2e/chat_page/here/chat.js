// A stand-in for the chat page in end-to-end runs: it reads how it is shown, asks the Vantrel
// for the chat page through the bridge, shows the user's name and reports the showing as drawn.
const shell = window.quenderlyShell;
const root = document.documentElement;
const input = document.getElementById("message");
const status = document.getElementById("status");

async function showing() {
  try {
    const shown = await shell.invoke("here_shown", {});
    const answer = await fetch("/api/chat/page", { cache: "no-store" });
    if (answer.status === 401) {
      location.assign("/login");
      return;
    }
    const body = await answer.json();
    document.getElementById("user").textContent = body.user?.name ?? "";
    status.textContent = `shown ${shown.shown} on ${shown.vantrel}`;
    await shell.invoke("here_ready", { shown: shown.shown });
  } catch (error) {
    status.textContent = String(error);
  }
}

// The shell makes the page inert behind the dashboard; coming forward, the input takes the focus.
new MutationObserver(() => {
  if (!root.inert) input.focus();
}).observe(root, { attributes: true, attributeFilter: ["inert"] });

window.addEventListener("quenderly:show", showing);
showing();
