/*
 * Gives pages the script that carries their calls to the shell, and translates both ends of that
 * exchange. A page's call becomes JSON text, read_message turns that text into a Message, and
 * answer_text writes the outcome back in the form the script unpacks. The field names in the
 * script and in the two functions must change together.
 */
#include "bridge_script.hpp"

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace bridge {

namespace {

// Installs nothing when the object already exists or the page has no message handler. The listener
// table has no prototype, so an event named "toString" finds no inherited entry. Delivery walks a
// copy of the list, so a handler that unlistens during it does not make the next one be skipped,
// and a throwing handler does not stop the rest. An answer with ok false rejects the caller's
// promise with its error.
constexpr const char* kScript = R"JS((function () {
  if (window.__CORVANE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.corvane;
  if (!port) return;
  var listeners = Object.create(null);
  function send(message) {
    var text;
    try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    return port.postMessage(text).then(function (answer) {
      var a = JSON.parse(answer);
      if (a.ok) return a.value;
      throw a.error;
    });
  }
  function deliver(name, payload) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var event = {
    listen: function (name, handler) {
      name = String(name);
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(function () {
        var list = listeners[name] || [];
        var i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    }
  };
  Object.defineProperty(event, "__deliver", { value: deliver });
  var api = {
    core: {
      invoke: function (cmd, args) {
        return send({ kind: "command", cmd: String(cmd), args: args === undefined ? {} : args });
      }
    },
    event: event,
    window: {
      setTitle: function (text) { return send({ kind: "window", op: "set_title", text: String(text) }); },
      close: function () { return send({ kind: "window", op: "close" }); }
    }
  };
  Object.defineProperty(window, "__CORVANE__", { value: api, enumerable: true });
})();
)JS";

}  // namespace

std::string_view user_script() { return kScript; }

std::optional<Message> read_message(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const json::Value* kind = v->get("kind");
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    Message m;
    if (kind->as_string() == "command") {
        const json::Value* cmd = v->get("cmd");
        if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
        m.name = cmd->as_string();
        const json::Value* args = v->get("args");
        // A command without args is still a message here; its "null" is refused later because the
        // dispatcher takes nothing but an object.
        m.args_json = args == nullptr ? "null" : json::to_compact(*args);
        return m;
    }
    if (kind->as_string() == "window") {
        const json::Value* op = v->get("op");
        if (op == nullptr || !op->is_string()) return std::nullopt;
        m.kind = Message::Kind::window;
        m.name = op->as_string();
        // A missing or non-text "text" leaves m.text empty, as for close.
        if (const json::Value* t = v->get("text"); t != nullptr && t->is_string()) m.text = t->as_string();
        return m;
    }
    return std::nullopt;
}

std::string answer_text(const commands::Outcome& outcome) {
    json::Object o;
    if (outcome) {
        o.push_unique("ok", json::Value(true));
        o.push_unique("value", *outcome);
    } else {
        o.push_unique("ok", json::Value(false));
        o.push_unique("error", json::Value(outcome.error()));
    }
    return json::to_compact(json::Value(std::move(o)));
}

}  // namespace bridge
