/*
 * Connects the interface's pages to the program through a script and a token per view. The
 * injected script sends the token, a command name and JSON arguments; `check_bridge_call` compares
 * the view's address and token, and `encode_bridge_answer` writes the reply in the form the script
 * unpacks. Events travel the other way through `__QUILL_DELIVER__`, which wants the same token.
 * The script and the answer format must therefore change together.
 */
#include "platform/Bridge.h"

#include "common/Crypto.h"
#include "common/Json.h"
#include "platform/Shell.h"

#include <array>

namespace Quill::Platform {

// Leading slashes are dropped so that exactly one follows the origin: "pet.html" and "/pet.html"
// give the same address, and an empty path gives the origin with a slash.
std::string interface_url(std::string_view app_path)
{
    while (!app_path.empty() && app_path.front() == '/')
        app_path.remove_prefix(1);
    return std::string(INTERFACE_ORIGIN) + "/" + std::string(app_path);
}

bool is_interface_url(std::string_view url)
{
    // The slash after the origin is required, so a longer host name that merely begins with the
    // same text does not match. The size test comes first because it makes that index valid; the
    // bare origin without a slash is refused.
    return url.size() > INTERFACE_ORIGIN.size() && url.substr(0, INTERFACE_ORIGIN.size()) == INTERFACE_ORIGIN
        && url[INTERFACE_ORIGIN.size()] == '/';
}

// Accepts the 8-4-4-4-12 form: 32 hexadecimal digits and 4 dashes make 36 characters. Upper-case
// digits are refused, so an id has only one accepted spelling.
bool valid_data_store_id(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Looks only at the lower-case scheme prefix; the rest of the address is not examined.
bool is_outside_address(std::string_view url)
{
    return url.starts_with("http://") || url.starts_with("https://");
}

// 16 random bytes become 32 lower-case hexadecimal digits.
std::string new_view_token()
{
    std::array<unsigned char, 16> bytes {};
    if (!random_bytes(bytes.data(), bytes.size()))
        std::abort(); // without a random source no view could be told apart; nothing sensible can run
    return hex_lower(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

Result<void> check_bridge_call(std::string_view view_url, std::string_view view_token, std::string_view presented_token)
{
    // An empty view token is refused explicitly: an empty presented token would have the same
    // length, and the loop below would then find no difference. Equal lengths also keep the
    // indexing in range. Both refusals give the same text, so the caller cannot tell which check
    // failed.
    if (!is_interface_url(view_url) || view_token.empty() || presented_token.size() != view_token.size())
        return fail(std::string(BRIDGE_REFUSED));
    // Collects the differing bits of all characters instead of stopping at the first mismatch, so
    // the time taken does not tell how much of the token was right.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < view_token.size(); ++i)
        difference |= static_cast<unsigned char>(view_token[i] ^ presented_token[i]);
    if (difference != 0)
        return fail(std::string(BRIDGE_REFUSED));
    return {};
}

// The first character carries the outcome: a success with body {"a":1} becomes 1{"a":1}. The
// script cuts it off, parses the rest as JSON after '1' and throws it as plain text after '0'. A
// successful body must therefore be valid JSON, with null for no value; an empty one would make
// the parse fail.
std::string encode_bridge_answer(bool ok, std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 1);
    out += ok ? '1' : '0';
    out += body;
    return out;
}

// The script does nothing without the message channel or when `__QUILL__` is already defined.
// `invoke` sends {} for missing arguments and returns a rejected promise, rather than throwing,
// when they cannot be written as JSON. `listen` files handlers by event and id and returns the
// function that removes one, dropping the event's map with its last handler. `deliver` calls a
// copied list, and an error from one handler is thrown again from a timer so that the others still
// run.
std::string bridge_script(std::string_view token, std::string_view label)
{
    // The token is hexadecimal, so it can stand in the script text as it is. Every built-in the bridge uses after
    // injection is taken here, before any page script runs: a page (or a frame of it) replacing JSON.stringify,
    // String or Promise.prototype.then later changes nothing for the bridge.
    std::string script = R"JS((() => {
  'use strict';
  const token = '@TOKEN@';
  const origin = '@ORIGIN@/';
  const label = @LABEL@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quill;
  if (!channel || Object.getOwnPropertyDescriptor(window, '__QUILL__')) return;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const getter = (prototype, name) => Object.getOwnPropertyDescriptor(prototype, name).get;
  const post = apply(Function.prototype.bind, channel.postMessage, [channel]);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const PromiseType = Promise;
  const rejected = Promise.reject;
  const then = Promise.prototype.then;
  // Derived promises are made by our own constructor, never by one a page put on Promise.prototype.
  const ownSpecies = freeze({ [Symbol.species]: PromiseType });
  const MapType = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const mapSize = getter(Map.prototype, 'size');
  const mapValues = Map.prototype.values;
  const nextValue = Object.getPrototypeOf(new Map().values()).next;
  const textSlice = String.prototype.slice;
  const startsWith = String.prototype.startsWith;
  const later = window.setTimeout;
  const currentScript = getter(Document.prototype, 'currentScript');
  const scriptSource = getter(HTMLScriptElement.prototype, 'src');
  const topDocument = document;

  const fail = (reason) => apply(rejected, PromiseType, [reason]);
  const listeners = new MapType();
  let nextId = 1;
  function invoke(name, args) {
    let text;
    try {
      text = apply(stringify, undefined, [args === undefined ? {} : args]);
    } catch (error) {
      return fail(toText(error));
    }
    if (typeof text !== 'string')
      return fail('invalid args for command `' + toText(name) + '`: the arguments cannot be written as JSON');
    const sent = post([token, toText(name), text]);
    defineProperty(sent, 'constructor', { value: ownSpecies });
    return apply(then, sent, [(reply) => {
      const answer = toText(reply);
      if (answer[0] === '1') return apply(parse, undefined, [apply(textSlice, answer, [1])]);
      throw apply(textSlice, answer, [1]);
    }]);
  }
  function listen(event, handler) {
    const id = nextId++;
    let forEvent = apply(mapGet, listeners, [event]);
    if (!forEvent) {
      forEvent = new MapType();
      apply(mapSet, listeners, [event, forEvent]);
    }
    apply(mapSet, forEvent, [id, handler]);
    return () => {
      const current = apply(mapGet, listeners, [event]);
      if (!current) return;
      apply(mapDelete, current, [id]);
      if (apply(mapSize, current, []) === 0) apply(mapDelete, listeners, [event]);
    };
  }
  // Called by the shell, which alone knows the token: nothing in the page can forge an event.
  function deliver(presented, event, payloadText) {
    if (presented !== token) return;
    const forEvent = apply(mapGet, listeners, [event]);
    if (!forEvent) return;
    const payload = apply(parse, undefined, [payloadText]);
    // Handlers added while delivering wait for the next event.
    const current = [];
    const values = apply(mapValues, forEvent, []);
    for (let step = apply(nextValue, values, []); !step.done; step = apply(nextValue, values, []))
      defineProperty(current, current.length, { value: step.value, writable: true, enumerable: true, configurable: true });
    for (let index = 0; index < current.length; ++index) {
      try {
        current[index]({ event, payload });
      } catch (error) {
        apply(later, window, [() => { throw error; }]);
      }
    }
  }
  const bridge = freeze({ invoke, listen, label });
  // The bridge goes only to the top document's own scripts, read while they run (`const bridge =
  // window.__QUILL__;`). A subframe of the same origin reading `parent.__QUILL__` runs no script of the top
  // document, and, under the interface's content policy, no code of its own can enter the top document.
  function handOut() {
    const script = apply(currentScript, topDocument, []);
    if (!script) return undefined;
    const source = apply(scriptSource, script, []);
    return typeof source === 'string' && apply(startsWith, source, [origin]) ? bridge : undefined;
  }
  defineProperty(window, '__QUILL__', { get: handOut, enumerable: false, configurable: false });
  defineProperty(window, '__QUILL_DELIVER__', { value: freeze(deliver), enumerable: false, configurable: false, writable: false });
})();
)JS";
    // Each marker occurs once in the script, and the number passed to `replace` is the marker's
    // length. A marker removed from the text would make `find` return npos and `replace` throw
    // `std::out_of_range`.
    auto at = script.find("@TOKEN@");
    script.replace(at, 7, token);
    at = script.find("@LABEL@");
    // As a JSON string: a label is ours, but written so that no label could ever end the string.
    script.replace(at, 7, json_compact(Json(std::string(label))));
    // The origin's marker stands before the label in the script, so this search finds the real one
    // even if a label contained the same text.
    at = script.find("@ORIGIN@");
    script.replace(at, 8, INTERFACE_ORIGIN);
    return script;
}

} // namespace Quill::Platform
