#pragma once
// The number of fields of an aggregate, worked out by the compiler, and a check that a table
// names no item twice, so that a table that lists a record's fields once can be checked against
// the record with a static_assert: a field added to the record and not to the table stops the
// build.
//
// Supports: aggregates whose fields are of any copy-initialisable type, nested aggregates and
//   arrays of the standard library included (each counts as one field).
// Does not: count fields that are C arrays, references or bit-fields, or the fields of base
//   classes (a base counts as one field).
#include <cstddef>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>

namespace zelvora::platform {

namespace detail {

// Declared only: it stands in for the initialiser of any one field in unevaluated code.
struct AnyField {
    template <typename T>
    operator T() const;
};

template <typename T, std::size_t... I>
constexpr bool initialisable_from(std::index_sequence<I...>) {
    return requires {
        T{(static_cast<void>(I), AnyField{})...};
    };
}

}  // namespace detail

// An aggregate takes at most one initialiser per field: the count is the largest number of
// initialisers it takes.
template <typename T, std::size_t N = 0>
consteval std::size_t aggregate_field_count() {
    static_assert(std::is_aggregate_v<T>);
    if constexpr (detail::initialisable_from<T>(std::make_index_sequence<N + 1>{})) {
        return aggregate_field_count<T, N + 1>();
    } else {
        return N;
    }
}

// No two items (as seen through the projection) equal. A table of member pointers as long as the
// aggregate's field count, each pointer distinct, names every field.
template <typename Items, typename Projection = std::identity>
constexpr bool all_distinct(const Items& items, Projection project = {}) {
    for (auto a = std::begin(items); a != std::end(items); ++a) {
        for (auto b = std::next(a); b != std::end(items); ++b) {
            if (std::invoke(project, *a) == std::invoke(project, *b)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace zelvora::platform
