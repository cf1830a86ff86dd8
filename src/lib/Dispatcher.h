#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quill {

// One answer to one call: compact JSON when `ok`, otherwise the error string exactly as the interface receives it.
struct Answer {
    bool ok { false };
    std::string body;
};

// Accepts exactly one answer; may be called from any thread.
using AnswerChannel = std::function<void(Answer)>;

// Who made a call, as the desktop shell vouches for it.
struct Caller {
    std::string window_label { "main" };
    // The calling view shows our own interface and carried its token.
    bool is_local { true };
    // The calling view is a child embedded in another window.
    bool is_child_view { false };
};

struct Invocation {
    std::string name;
    // One JSON object, parsed only where the command's parameters are taken.
    std::string arguments { "{}" };
    Caller caller;
    AnswerChannel answer;
};

enum class CommandKind {
    Sync,
    Async,
};

// A managed state parameter: found by type in the application's registry, shared, never owned by the command.
template<typename T>
class State {
public:
    explicit State(std::shared_ptr<T> state)
        : m_state(std::move(state))
    {
    }
    T* operator->() const { return m_state.get(); }
    T& operator*() const { return *m_state; }
    std::shared_ptr<T> const& shared() const { return m_state; }

private:
    std::shared_ptr<T> m_state;
};

// The window whose own web view made the call (refused for a child view embedded in another window).
struct CallingWindow {
    std::string label;
};

std::string command_not_found_text(std::string_view name);

// What a command's parameters are taken from.
class CallContext {
public:
    CallContext(App& app, Invocation const& invocation)
        : m_app(app)
        , m_invocation(invocation)
    {
    }

    App& app() const { return m_app; }
    Caller const& caller() const { return m_invocation.caller; }
    std::string_view command() const { return m_invocation.name; }

    // The value under `key`, or nullptr when absent. Fails when the arguments are not one JSON object.
    Result<Json const*> argument(std::string_view key);

private:
    App& m_app;
    Invocation const& m_invocation;
    std::optional<Json> m_arguments;
};

// Strict conversion of one JSON argument to a C++ type. Records use their own from_json.
template<typename T>
struct JsonArg {
    static Result<T> read(Json const& value)
    {
        try {
            return value.get<T>();
        } catch (nlohmann::json::exception const& error) {
            return fail(error.what());
        }
    }
};
template<>
struct JsonArg<std::int64_t> {
    static Result<std::int64_t> read(Json const& value) { return json_to_int64(value); }
};
template<>
struct JsonArg<std::int32_t> {
    static Result<std::int32_t> read(Json const& value) { return json_to_int32(value); }
};
template<>
struct JsonArg<std::uint64_t> {
    static Result<std::uint64_t> read(Json const& value) { return json_to_uint64(value); }
};
template<>
struct JsonArg<std::uint32_t> {
    static Result<std::uint32_t> read(Json const& value) { return json_to_uint32(value); }
};
template<>
struct JsonArg<double> {
    static Result<double> read(Json const& value) { return json_to_double(value); }
};
template<>
struct JsonArg<bool> {
    static Result<bool> read(Json const& value) { return json_to_bool(value); }
};
template<>
struct JsonArg<std::string> {
    static Result<std::string> read(Json const& value) { return json_to_string(value); }
};
template<>
struct JsonArg<Json> {
    static Result<Json> read(Json const& value) { return value; }
};
template<typename T>
struct JsonArg<std::vector<T>> {
    static Result<std::vector<T>> read(Json const& value)
    {
        if (!value.is_array())
            return fail(fmt::format("invalid type: {}, expected a sequence", json_type_name(value)));
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(JsonArg<T>::read(element)));
        return out;
    }
};

namespace Detail {

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view command, std::string_view key);
std::string child_view_text(std::string_view command);

template<typename T>
struct ParamReader {
    using Value = std::remove_cvref_t<T>;
    using Stored = Value;
    static constexpr bool takes_key = true;
    static Result<Stored> read(CallContext& context, std::string_view key)
    {
        auto found = TRY(context.argument(key));
        if (!found)
            return fail(missing_key_text(context.command(), key));
        auto value = JsonArg<Value>::read(*found);
        if (!value)
            return fail(invalid_arg_text(context.command(), key, value.error()));
        return std::move(*value);
    }
    static T pass(Stored& stored) { return std::move(stored); }
};

template<typename U>
struct ParamReader<std::optional<U>> {
    using Stored = std::optional<U>;
    static constexpr bool takes_key = true;
    static Result<Stored> read(CallContext& context, std::string_view key)
    {
        auto found = TRY(context.argument(key));
        if (!found || found->is_null())
            return Stored();
        auto value = JsonArg<U>::read(*found);
        if (!value)
            return fail(invalid_arg_text(context.command(), key, value.error()));
        return Stored(std::move(*value));
    }
    static std::optional<U> pass(Stored& stored) { return std::move(stored); }
};
template<typename U>
struct ParamReader<std::optional<U> const&> : ParamReader<std::optional<U>> { };

template<>
struct ParamReader<App&> {
    using Stored = App*;
    static constexpr bool takes_key = false;
    static Result<Stored> read(CallContext& context, std::string_view) { return &context.app(); }
    static App& pass(Stored& stored) { return *stored; }
};

template<>
struct ParamReader<Caller const&> {
    using Stored = Caller const*;
    static constexpr bool takes_key = false;
    static Result<Stored> read(CallContext& context, std::string_view) { return &context.caller(); }
    static Caller const& pass(Stored& stored) { return *stored; }
};

template<>
struct ParamReader<CallingWindow> {
    using Stored = CallingWindow;
    static constexpr bool takes_key = false;
    static Result<Stored> read(CallContext& context, std::string_view)
    {
        if (context.caller().is_child_view)
            return fail(child_view_text(context.command()));
        return CallingWindow { context.caller().window_label };
    }
    static CallingWindow pass(Stored& stored) { return std::move(stored); }
};

template<typename S>
struct ParamReader<State<S>> {
    using Stored = State<S>;
    static constexpr bool takes_key = true;
    static Result<Stored> read(CallContext& context, std::string_view key)
    {
        auto state = context.app().template state<S>();
        if (!state)
            return fail(missing_state_text(context.command(), key));
        return State<S>(std::move(state));
    }
    static State<S> pass(Stored& stored) { return std::move(stored); }
};
template<typename S>
struct ParamReader<State<S> const&> : ParamReader<State<S>> {
    static State<S> const& pass(State<S>& stored) { return stored; }
};

template<typename F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> { };
template<typename C, typename R, typename... A>
struct FunctionTraits<R (C::*)(A...) const> {
    using Return = R;
    using Args = std::tuple<A...>;
};
template<typename C, typename R, typename... A>
struct FunctionTraits<R (C::*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
};
template<typename R, typename... A>
struct FunctionTraits<R (*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
};

template<typename T>
struct IsExpected : std::false_type { };
template<typename V, typename E>
struct IsExpected<std::expected<V, E>> : std::true_type { };

// Writes a command's result as the answer: compact JSON in the record's field order, `null` for no value.
template<typename R>
Answer answer_from(R&& result)
{
    static_assert(IsExpected<std::remove_cvref_t<R>>::value, "a command returns Result<value> or ErrorOr<value>");
    using Value = typename std::remove_cvref_t<R>::value_type;
    if (!result) {
        // The one place where an error becomes the text the interface receives.
        if constexpr (std::is_same_v<typename std::remove_cvref_t<R>::error_type, Error>)
            return Answer { false, result.error().to_string() };
        else
            return Answer { false, std::string(std::move(result).error()) };
    }
    try {
        if constexpr (std::is_void_v<Value>) {
            return Answer { true, "null" };
        } else {
            Json json = std::move(*result);
            return Answer { true, json.dump() };
        }
    } catch (nlohmann::json::exception const& error) {
        return Answer { false, fmt::format("failed to serialize the answer: {}", error.what()) };
    }
}

template<typename... A, std::size_t... I>
Answer call_with(auto& handler, CallContext& context, std::vector<std::string_view> const& keys, std::index_sequence<I...>)
{
    static constexpr bool takes_key[] = { ParamReader<A>::takes_key..., false };
    auto key_index = [](std::size_t position) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < position; ++i)
            count += takes_key[i] ? 1 : 0;
        return count;
    };
    std::tuple<std::optional<typename ParamReader<A>::Stored>...> values;
    std::string error;
    [[maybe_unused]] auto take = [&]<std::size_t Index, typename P>() {
        std::string_view key;
        if constexpr (ParamReader<P>::takes_key) {
            auto position = key_index(Index);
            key = position < keys.size() ? keys[position] : std::string_view("?");
        }
        auto value = ParamReader<P>::read(context, key);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        std::get<Index>(values).emplace(std::move(*value));
        return true;
    };
    bool ok = (true && ... && take.template operator()<I, A>());
    if (!ok)
        return Answer { false, std::move(error) };
    return answer_from(handler(ParamReader<A>::pass(*std::get<I>(values))...));
}

template<typename F, typename... A>
Answer invoke_handler(F& handler, CallContext& context, std::vector<std::string_view> const& keys, std::tuple<A...>*)
{
    return call_with<A...>(handler, context, keys, std::index_sequence_for<A...> {});
}

template<typename F>
constexpr std::size_t key_count()
{
    using Args = typename FunctionTraits<F>::Args;
    return []<typename... A>(std::tuple<A...>*) { return (std::size_t(0) + ... + (ParamReader<A>::takes_key ? 1 : 0)); }(static_cast<Args*>(nullptr));
}

}

// The fixed set of commands and the one handler every call from the interface goes through.
class CommandRegistry {
public:
    // Declares a command. `keys` names, in order, each parameter that has a key: the camelCase JSON arguments
    // and the managed states (whose key appears only in error texts). The application handle, the caller and
    // the calling window take none.
    template<typename F>
    void add(std::string_view name, CommandKind kind, std::initializer_list<std::string_view> keys, F handler)
    {
        if (keys.size() != Detail::key_count<F>())
            registration_failed(name, "the key list does not match the parameters");
        auto run = [handler = std::move(handler), keys = std::vector<std::string_view>(keys)](CallContext& context) mutable {
            return Detail::invoke_handler(handler, context, keys, static_cast<typename Detail::FunctionTraits<F>::Args*>(nullptr));
        };
        insert(Entry { name, kind, std::move(run) });
    }

    template<typename F>
    void add_sync(std::string_view name, std::initializer_list<std::string_view> keys, F handler)
    {
        add(name, CommandKind::Sync, keys, std::move(handler));
    }
    template<typename F>
    void add_async(std::string_view name, std::initializer_list<std::string_view> keys, F handler)
    {
        add(name, CommandKind::Async, keys, std::move(handler));
    }

    // Exact, byte-for-byte lookup without allocation.
    std::optional<CommandKind> kind_of(std::string_view name) const;
    std::vector<std::pair<std::string_view, CommandKind>> list() const;
    std::size_t size() const { return m_entries.size(); }

    // For a known name: answers a synchronous command before returning, or starts the task of an asynchronous
    // one and returns at once; true. An unknown name is dropped unanswered; false.
    bool invoke_dispatch(App& app, Invocation invocation) const;

private:
    struct Entry {
        std::string_view name;
        CommandKind kind;
        std::function<Answer(CallContext&)> run;
    };

    void insert(Entry entry);
    [[noreturn]] static void registration_failed(std::string_view name, std::string_view why);
    Entry const* find(std::string_view name) const;
    static void run_entry(Entry const& entry, App& app, Invocation& invocation);

    std::vector<Entry> m_entries; // sorted by name
};

}
