#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "lib/CallContext.h"
#include "lib/JsonArg.h"
#include "lib/ManagedState.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Quill::Detail {

// The texts a refused parameter is answered with.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view command, std::string_view key);
std::string child_view_text(std::string_view command);

// How one parameter of a command is taken from the call: `read` takes it (by its key when `takes_key`) and keeps it
// as `Stored` until every parameter is read; `pass` hands it to the command.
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

}
