#pragma once

#include "lib/Answer.h"
#include "lib/CallContext.h"
#include "lib/ParamReader.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Quill::Detail {

// Calls a command's handler: each parameter read in order through its ParamReader, the first refusal answered as
// it is, the handler's result answered through `answer_from`.

template<typename F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> {
};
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

template<typename... A, std::size_t... I>
Answer call_with(
    auto& handler, CallContext& context, std::vector<std::string_view> const& keys, std::index_sequence<I...>)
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
    // Parameters without a key never read the arguments; they are still one JSON object or refused.
    if (auto checked = context.check_arguments(); !checked)
        return Answer { false, std::move(checked.error()) };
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
    return []<typename... A>(std::tuple<A...>*) {
        return (std::size_t(0) + ... + (ParamReader<A>::takes_key ? 1 : 0));
    }(static_cast<Args*>(nullptr));
}

} // namespace Quill::Detail
