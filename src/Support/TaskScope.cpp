#include "Support/TaskScope.h"

#include <algorithm>

namespace mirelo {

void TaskScope::add(std::shared_ptr<detail::TaskStateBase> state) {
    std::erase_if(m_tasks, [](const auto& task) { return task->finished; });
    if (state && !state->finished) {
        m_tasks.push_back(std::move(state));
    }
}

void TaskScope::endAll() {
    // Ending a task may start another in the scope (a destructor of its locals might): loop
    // until none is left.
    while (!m_tasks.empty()) {
        auto tasks = std::move(m_tasks);
        m_tasks.clear();
        for (const auto& task : tasks) {
            detail::endTask(task);
        }
    }
}

int TaskScope::runningCount() const {
    return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(), [](const auto& task) { return !task->finished; }));
}

void TaskSlot::end() {
    if (auto current = std::move(m_current)) {
        m_current.reset();
        detail::endTask(current);
    }
}

} // namespace mirelo
