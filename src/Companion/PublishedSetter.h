#pragma once

// The one shape of a published property's setter: nothing on an equal value, else the new
// value and its change signal, once.

#include <utility>

namespace mirelo {

// `changed`: the owner's change signal (a member of the owner or of a base of it).
template <typename Owner, typename T, typename U, typename Signal>
void setPublished(Owner* owner, T& member, U&& value, Signal changed) {
    if (member == value) {
        return;
    }
    member = std::forward<U>(value);
    emit(owner->*changed)();
}

} // namespace mirelo
