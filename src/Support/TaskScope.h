#pragma once

// TaskScope and TaskSlot: how an object owns the tasks it starts (the one way, see Task.h).
//
// An object keeps one of them as a member and starts its tasks through it. When the member is
// destroyed, every task started through it that is still running is ended: its coroutine frame
// is destroyed where it waits, so none of its code after that wait runs (see endTask, Task.h).
// Declare the member last, so that it goes first, while the members a task's locals may still
// refer to in their destructors are there.
//
// TaskScope holds any number of tasks; TaskSlot holds one at a time, and starting a task ends
// the one before it (superseded): for operations of which only the latest counts, the one form
// for them.
//
// Threading: main thread only.

#include "Support/Task.h"

#include <QString>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirelo {

class TaskScope {
public:
    TaskScope() = default;
    ~TaskScope() { endAll(); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Binds `task` to the scope and lets it run on; a failure other than cancellation is logged
    // as by detach(task, label).
    template <typename T> void start(const Task<T>& task, const QString& label) {
        detach(task, label);
        add(task.m_state);
    }

    // Binds `task` to the scope and gives it back, for a caller that waits for it or keeps it.
    template <typename T> Task<T> bind(Task<T> task) {
        add(task.m_state);
        return task;
    }

    // Ends every task of the scope that is still running.
    void endAll();

    // How many tasks of the scope are still running.
    int runningCount() const;

private:
    void add(std::shared_ptr<detail::TaskStateBase> state);

    std::vector<std::shared_ptr<detail::TaskStateBase>> m_tasks;
};

class TaskSlot {
public:
    TaskSlot() = default;
    ~TaskSlot() { end(); }
    TaskSlot(const TaskSlot&) = delete;
    TaskSlot& operator=(const TaskSlot&) = delete;

    // Ends the slot's running task, then calls `makeTask` (which starts the new one) and holds
    // the task it returns. The old task is gone before the new one runs a line. A failure
    // other than cancellation is logged as by detach(task, label).
    template <typename MakeTask> void start(MakeTask&& makeTask, const QString& label) {
        (void)startAndKeep(std::forward<MakeTask>(makeTask), label);
    }

    // As start(), and gives the task back, for a caller that waits for it or keeps it.
    template <typename MakeTask>
    std::invoke_result_t<MakeTask> startAndKeep(MakeTask&& makeTask, const QString& label) {
        end();
        auto task = std::forward<MakeTask>(makeTask)();
        detach(task, label);
        m_current = task.m_state;
        return task;
    }

    // Ends the slot's task if it is still running.
    void end();

    // Requests cancellation of the slot's task without ending it, for a task whose cancellation
    // does something of its own (a start that unwinds, a turn that ends quietly): it runs on to
    // its cancellation path. It stays in the slot, and the next start() or end() still ends it.
    void cancel() {
        if (m_current) {
            m_current->cancellation.requestCancellation();
        }
    }

    bool isRunning() const { return m_current && !m_current->finished; }

private:
    std::shared_ptr<detail::TaskStateBase> m_current;
};

} // namespace mirelo
