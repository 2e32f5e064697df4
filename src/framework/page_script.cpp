#include "framework/detail/page_script.h"

namespace quenderly::framework::detail {

std::string_view page_script()
{
    // Answers come back as 200 with JSON, or 400 with the sentence. A channel's messages are
    // fetched one request at a time (the native side holds the request until a message is
    // there), which keeps them in order; its id carries a random per-document part so that a
    // late request of a replaced page never reaches the next page's channel.
    static constexpr std::string_view script = R"JS((() => {
  if (window.quenderlyShell) return;
  const endpoint = "ipc://localhost/";
  const documentKey = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  let nextChannel = 1;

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
    #listening = false;
    constructor(onmessage) {
      this.onmessage = onmessage ?? (() => {});
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      this.#listen();
      return { $channel: this.#id };
    }
    async #listen() {
      if (this.#listening) return;
      this.#listening = true;
      for (;;) {
        let batch;
        try {
          batch = await post("channel.fetch", JSON.stringify({ id: this.#id }), { "Content-Type": "application/json" });
        } catch {
          return;
        }
        for (const message of batch.messages) {
          try {
            this.onmessage("bytes" in message ? bytesOf(message.bytes) : message.json);
          } catch (error) {
            console.error(error);
          }
        }
        if (batch.closed) return;
      }
    }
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
})();
)JS";
    return script;
}

} // namespace quenderly::framework::detail
