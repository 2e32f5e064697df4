#include "framework/detail/page_script.h"

namespace quenderly::framework::detail {

std::string_view page_script()
{
    // Answers come back as 200 with JSON, or 400 with the sentence. A channel's messages come
    // as scripts the native side runs in the top frame, in order; its id carries a random
    // per-document part so that a delivery meant for a replaced page finds nothing here. The
    // channel's end comes last, also when the native side ended it without a last message of
    // its own (a page that fell behind), so the listener learns that nothing more comes.
    static constexpr std::string_view script = R"JS((() => {
  if (window.quenderlyShell) return;
  const endpoint = "ipc://localhost/";
  const documentKey = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  let nextChannel = 1;
  const listening = new Map();

  async function post(command, body, headers) {
    const response = await fetch(endpoint + encodeURIComponent(command), { method: "POST", body, headers });
    const text = await response.text();
    if (!response.ok) throw text;
    return text === "" ? null : JSON.parse(text);
  }

  function bytesOf(base64) {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

  class Channel {
    #id = `${documentKey}-${nextChannel++}`;
    constructor(onmessage, onclose) {
      this.onmessage = onmessage ?? (() => {});
      this.onclose = onclose ?? (() => {});
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      listening.set(this.#id, this);
      return { $channel: this.#id };
    }
  }

  // Deliveries reach the top frame; a channel of a same-origin frame is found in that frame.
  function deliver([id, messages, closed]) {
    const channel = listening.get(id);
    if (!channel) {
      for (let i = 0; i < window.frames.length; i++) {
        try {
          if (window.frames[i].quenderlyShellDeliver?.([id, messages, closed])) return true;
        } catch {}
      }
      return false;
    }
    if (closed) listening.delete(id);
    for (const message of messages) {
      try {
        channel.onmessage("bytes" in message ? bytesOf(message.bytes) : message.json);
      } catch (error) {
        console.error(error);
      }
    }
    if (closed) {
      try {
        channel.onclose();
      } catch (error) {
        console.error(error);
      }
    }
    return true;
  }

  function invoke(command, args = {}, options = {}) {
    const headers = Object.assign({}, options.headers);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers["Content-Type"] = "application/octet-stream";
      return post(command, args, headers);
    }
    headers["Content-Type"] = "application/json";
    return post(command, JSON.stringify(args), headers);
  }

  Object.defineProperty(window, "quenderlyShell", { value: Object.freeze({ invoke, Channel }) });
  Object.defineProperty(window, "quenderlyShellDeliver", { value: deliver });
})();
)JS";
    return script;
}

} // namespace quenderly::framework::detail
