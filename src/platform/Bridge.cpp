#include "platform/Bridge.h"

#include "common/Crypto.h"

#include <array>

namespace Quill::Platform {

std::string interface_url(std::string_view app_path)
{
    while (!app_path.empty() && app_path.front() == '/')
        app_path.remove_prefix(1);
    return std::string(INTERFACE_ORIGIN) + "/" + std::string(app_path);
}

bool is_interface_url(std::string_view url)
{
    return url.size() > INTERFACE_ORIGIN.size() && url.substr(0, INTERFACE_ORIGIN.size()) == INTERFACE_ORIGIN
        && url[INTERFACE_ORIGIN.size()] == '/';
}

bool is_outside_address(std::string_view url)
{
    return url.starts_with("http://") || url.starts_with("https://");
}

std::string new_view_token()
{
    std::array<unsigned char, 16> bytes {};
    if (!random_bytes(bytes.data(), bytes.size()))
        std::abort(); // without a random source no view could be told apart; nothing sensible can run
    return hex_lower(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

Result<void> check_bridge_call(std::string_view view_url, std::string_view view_token, std::string_view presented_token)
{
    if (!is_interface_url(view_url) || view_token.empty() || presented_token.size() != view_token.size())
        return fail(std::string(BRIDGE_REFUSED));
    unsigned char difference = 0;
    for (std::size_t i = 0; i < view_token.size(); ++i)
        difference |= static_cast<unsigned char>(view_token[i] ^ presented_token[i]);
    if (difference != 0)
        return fail(std::string(BRIDGE_REFUSED));
    return {};
}

std::string encode_bridge_answer(bool ok, std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 1);
    out += ok ? '1' : '0';
    out += body;
    return out;
}

std::string bridge_script(std::string_view token)
{
    // The token is hexadecimal, so it can stand in the script text as it is.
    std::string script = R"JS((() => {
  'use strict';
  const token = '@TOKEN@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quill;
  if (!channel || window.__QUILL__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;
  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (typeof text !== 'string')
      return Promise.reject('invalid args for command `' + String(name) + '`: the arguments cannot be written as JSON');
    return post([token, String(name), text]).then((reply) => {
      const answer = String(reply);
      if (answer[0] === '1') return JSON.parse(answer.slice(1));
      throw answer.slice(1);
    });
  }
  function listen(event, handler) {
    const id = nextId++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, handler);
    return () => {
      const current = listeners.get(event);
      if (!current) return;
      current.delete(id);
      if (current.size === 0) listeners.delete(event);
    };
  }
  function deliver(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }
  Object.defineProperty(window, '__QUILL__', {
    value: Object.freeze({ invoke, listen, deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
    auto at = script.find("@TOKEN@");
    script.replace(at, 7, token);
    return script;
}

} // namespace Quill::Platform
