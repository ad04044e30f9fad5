#pragma once

// Task<T>: the program's one coroutine type, for every asynchronous operation.
//
// - A coroutine returning Task<T> starts at once and runs on the calling (main) thread
//   until its first wait. Dropping the Task handle does not stop or cancel it: the
//   coroutine runs on until it ends (fire-and-forget is simply not keeping the handle).
// - Every task carries a cancellation source. `cancel()` requests cancellation: the wait
//   the task is suspended in (a sleep, a network reply, another task) ends with
//   CancellationError, and the operation behind it is aborted. A task that is running
//   checks `co_await currentCancellationToken()` at the points where it must stop.
// - `co_await task` waits for another task and returns its value or rethrows its error;
//   cancelling the waiter cancels the awaited task too (a child). `task.waitUntilFinished()`
//   waits without forwarding cancellation and without its result.
// - A wait interrupted by cancellation resumes on a later turn of the event loop, never
//   inside the call to cancel(); a wait that completes normally resumes at once.
// - Task is [[nodiscard]]: a task is awaited, kept, or handed to detach(task, label), which
//   lets it run on and logs a failure other than cancellation. Use isCancellation(error) to
//   tell a cancellation from a failure instead of rethrowing.
// Threading: main thread only; results from other threads hop over before resolving.
//
// Owners, the one way: a task that uses its object after a wait is started through a
// TaskScope or TaskSlot member of that object (Support/TaskScope.h). When the member goes
// with its object, or a slot's task is superseded by the next one, the task is ended
// (endTask below): its coroutine frame is destroyed where it waits, so the code after that
// co_await never runs and never asks whether the object is still there. No QPointer to self,
// no LifetimeGuard::Watch, no generation counter, no catch (const CancellationError&) for it.
// Of several operations of which only the latest counts, the latest lives in a TaskSlot.
// - To everyone else an ended task is a cancelled one: the operation it waits for is aborted
//   as on cancel(), a task it waits for with co_await is ended with it (it was its child),
//   its token reads cancelled, and whoever waits for it resumes, on a later turn, with
//   CancellationError. Of its own code only the destructors of its locals run, while the
//   owner's other members are still there (the member is declared last, so it goes first).
// - Every wait is one of the awaiters below: timers, network replies, signals, executor
//   jobs and keyring calls all go through awaitCallback. An awaiter destroyed with its frame
//   unregisters its cancellation, aborts its operation, and leaves its Resolver settled, so
//   that what arrives later (a reply, a timer, an executor job's result from its thread, a
//   resolver dropped anywhere) resumes nothing. Frames run and resume on the main thread
//   only (work on other threads hands its result over through the main thread's event
//   loop), so a frame is never destroyed while another thread runs it.
// - A task ended while it runs (something it called destroyed the owner, or started the
//   slot's next task) cannot be destroyed there: it is cancelled at once and ended at its
//   next wait. Code up to that wait must not use the owner, so an object is never destroyed
//   from inside one of its own tasks' steps (deleteLater, or let its owner do it).
// - A catch (const CancellationError&) stays only where a cancellation does something of its
//   own (a user's cancel is reported, a request withdrawn).
// - The owner is destroyed on the main thread. An object owned by shared_ptr whose blocks
//   run on other threads (the streaming transcription sessions, held by the capture thread's
//   tap and their own executors) is released to the main thread by those blocks
//   (postHolding, Executor.h), so its scope goes there too.
// What this rule is not about, and the one task that stays outside it:
// - A plain callback handed to a long-lived object or to another thread (a timer's closure, a
//   listener, a provider's or the capture thread's callback hopping to the main thread) is no
//   task's code after a wait: it holds its owner weakly and does nothing once the owner is
//   gone, through a QPointer to the owner (or a context object on the connection) for a
//   QObject, a LifetimeGuard::Watch otherwise (Support/LifetimeGuard.h).
// - A number that tells which recording a late session callback belongs to (the dictation
//   manager's) asks "is this still the current recording?", not "is the owner still there?".
// - A timer's callback that captures a raw `this`, when its TimerHandle is a member of that
//   object: the handle goes with the object, and a callback never runs once its handle is
//   cancelled or destroyed (Clock.h), so the callback asks nothing (the analytics client's
//   flush and retry timers).
// - The state of one operation in a shared_ptr that the operation's task holds, and that the
//   callbacks of what it started (a listener, a timer) hold by weak_ptr: they do nothing once
//   the operation is over, whoever ended it (the Google sign-in's Flow).
// - A LifetimeGuard made anew to disown work already handed out: what was asked for before
//   finds its Watch dead, as after the owner's destruction (the speech synthesizer's, which
//   stop() renews so that lines asked for before it are never played).
// - A screen capture request of X11ScreenCaptureService is awaited by its caller, not owned
//   by the service: when the service goes, the request must still end with its error
//   serviceDestroyed, so it is not ended with the service. Its LifetimeGuard::Watch only keeps
//   it from counting itself out of a service that is gone.
//
// Writing a wait:
// - No lambda and no braced list in a statement that waits (`co_await f([..] { .. })`,
//   `co_await f({a, b})`, `Pair p{a, co_await g()}`): GCC 12 destroys the members of an
//   aggregate built in a full-expression holding a co_await twice (a lambda's captures are
//   such members), which corrupts memory as soon as one has a destructor. Name it in a
//   statement of its own (`auto start = [..] { .. }; co_await f(std::move(start));`).
//   The test command checks the tree for it (scripts/check-coawait-temporaries).

#include "Support/Cancellation.h"

#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mirelo {

template <typename T = void> class Task;
class TaskScope;
class TaskSlot;

// The wait of an operation whose every Resolver was dropped before settling it: the operation
// can never finish, so the waiter resumes with this error instead of hanging.
class AbandonedOperationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was abandoned before it finished."; }
};

// Whether `error` holds a CancellationError (a cancellation, never a failure).
bool isCancellation(const std::exception_ptr& error);

namespace detail {

// Posts `fn` to the main thread's event loop.
void postToMainThread(std::function<void()> fn);
bool isMainThread();
void logDetachedFailure(const QString& label, const std::exception_ptr& error);

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Resumes a suspended coroutine at most once, whichever of completion and cancellation
// gets there first, and never once its frame is gone (its awaiter was destroyed with the frame
// while it waited: the task was ended).
struct Resumption : std::enable_shared_from_this<Resumption> {
    explicit Resumption(std::coroutine_handle<> h)
        : handle(h) {}
    bool claim() {
        if (claimed) {
            return false;
        }
        claimed = true;
        return true;
    }
    void resumeNow() {
        if (claim()) {
            handle.resume();
        }
    }
    void resumeLater() {
        if (claim()) {
            postToMainThread([resumption = shared_from_this()] {
                if (!resumption->frameGone) {
                    resumption->handle.resume();
                }
            });
        }
    }
    // Called by an awaiter destroyed with its frame while waiting.
    void forgetFrame() {
        claimed = true;
        frameGone = true;
    }
    std::coroutine_handle<> handle;
    bool claimed = false;
    bool frameGone = false;
};

// What every task has, whatever its value: its cancellation, its outcome, who waits for it, and
// its coroutine frame, which endTask() destroys where it waits.
struct TaskStateBase {
    CancellationSource cancellation;
    std::exception_ptr error;
    bool finished = false;
    std::vector<std::function<void()>> continuations;
    // The coroutine frame until it ends.
    std::coroutine_handle<> frame;
    // Suspended in a wait (as opposed to running, somewhere up the call stack).
    bool suspended = false;
    // Ended by its owner; a task ended while it runs ends at its next wait.
    bool ended = false;

    void finish() {
        finished = true;
        auto pending = std::move(continuations);
        continuations.clear();
        for (auto& continuation : pending) {
            continuation();
        }
    }
};

// Ends a task as a cancellation without running any more of its code: a suspended frame is
// destroyed where it waits (its locals and the wait's awaiter are destroyed, which aborts the
// operation waited for and ends a task it waits for the same way), the task's token is
// cancelled, and whoever waits for the task resumes later with CancellationError. A task that
// is running (it, or something it called, ended it) is cancelled at once and ended at its
// next wait. Nothing for a task that has finished. Main thread only.
void endTask(const std::shared_ptr<TaskStateBase>& state);

// For await_suspend: true (the caller then returns "suspended" and touches nothing more, the
// frame being gone) when the task was ended while it ran; its frame is destroyed now.
template <typename P> bool endIfEnded(std::coroutine_handle<P> handle) {
    if (!handle.promise().state->ended) {
        return false;
    }
    std::shared_ptr<TaskStateBase> state = handle.promise().state;
    state->suspended = true;
    state->ended = false;
    endTask(state);
    return true;
}

template <typename T> struct TaskState : TaskStateBase {
    std::optional<Stored<T>> value;
};

template <typename T> class TaskPromise;

class PromiseBase {
public:
    CancellationToken cancellationToken() const { return m_token; }

protected:
    CancellationToken m_token;
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P> void await_suspend(std::coroutine_handle<P> handle) noexcept {
        // The frame goes first, so that whoever waits sees the coroutine's locals gone.
        auto state = handle.promise().state;
        state->frame = {};
        handle.destroy();
        state->finish();
    }
    void await_resume() const noexcept {}
};

template <typename T> class TaskPromiseCommon : public PromiseBase {
public:
    TaskPromiseCommon() { m_token = state->cancellation.token(); }
    Task<T> get_return_object() {
        state->frame = std::coroutine_handle<TaskPromise<T>>::from_promise(static_cast<TaskPromise<T>&>(*this));
        return Task<T>(state);
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() { state->error = std::current_exception(); }

    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
};

template <typename T> class TaskPromise : public TaskPromiseCommon<T> {
public:
    template <typename U> void return_value(U&& value) { this->state->value.emplace(std::forward<U>(value)); }
};

template <> class TaskPromise<void> : public TaskPromiseCommon<void> {
public:
    void return_void() { state->value.emplace(); }
};

// Waits for a task. With `ValueForwardingCancellation` it returns the task's value (or
// rethrows its error) and cancels it when the waiter is cancelled; with `CompletionOnly` it
// returns nothing and leaves the task alone, ending the wait itself on cancellation.
template <typename T, typename Result> class TaskAwaiter {
public:
    enum class Mode { ValueForwardingCancellation, CompletionOnly };

    TaskAwaiter(std::shared_ptr<TaskState<T>> state, Mode mode)
        : m_state(std::move(state))
        , m_mode(mode) {}

    // Every wait passes through await_suspend, even for a finished task, so that a task
    // ended while it ran ends there.
    bool await_ready() const { return false; }

    // Moved only before the wait begins (into a coroutine's parameters, say).
    TaskAwaiter(TaskAwaiter&&) = default;

    // Destroyed with its frame while it waits (the waiter was ended): it stops waiting, and the
    // task it waits for as a child is ended too.
    ~TaskAwaiter() {
        if (!m_waiter) {
            return;
        }
        m_registration.reset();
        m_resumption->forgetFrame();
        if (m_mode == Mode::ValueForwardingCancellation && m_state) {
            endTask(m_state);
        }
    }

    template <typename P> bool await_suspend(std::coroutine_handle<P> handle) {
        if (endIfEnded(handle)) {
            return true;
        }
        if (!m_state || m_state->finished) {
            return false;
        }
        auto token = handle.promise().cancellationToken();
        auto resumption = std::make_shared<Resumption>(handle);
        m_resumption = resumption;
        // A task ended by its owner releases its waiters on a later turn, like a cancellation.
        m_state->continuations.push_back([resumption, state = m_state] {
            state->ended ? resumption->resumeLater() : resumption->resumeNow();
        });
        if (m_mode == Mode::ValueForwardingCancellation) {
            m_registration = token.onCancel([state = m_state] { state->cancellation.requestCancellation(); });
        } else {
            m_registration = token.onCancel([this, resumption] {
                if (!resumption->claimed) {
                    m_waiterCancelled = true;
                    resumption->resumeLater();
                }
            });
        }
        m_waiter = handle.promise().state.get();
        m_waiter->suspended = true;
        return true;
    }

    Result await_resume() {
        m_registration.reset();
        if (m_waiter) {
            m_waiter->suspended = false;
            m_waiter = nullptr;
        }
        if (m_waiterCancelled) {
            throw CancellationError();
        }
        if constexpr (std::is_void_v<Result>) {
            if (m_mode == Mode::CompletionOnly || !m_state) {
                return;
            }
            if (m_state->error) {
                std::rethrow_exception(m_state->error);
            }
        } else {
            if (!m_state) {
                throw std::logic_error("awaited an empty task");
            }
            if (m_state->error) {
                std::rethrow_exception(m_state->error);
            }
            return *m_state->value;
        }
    }

private:
    std::shared_ptr<TaskState<T>> m_state;
    Mode m_mode;
    CancellationRegistration m_registration;
    bool m_waiterCancelled = false;
    // While suspended: the waiting task and how it is resumed.
    TaskStateBase* m_waiter = nullptr;
    std::shared_ptr<Resumption> m_resumption;
};

template <typename T> struct CallbackOperationState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool settled = false;
    bool cancelled = false;
    bool starting = false;
    std::shared_ptr<Resumption> resumption;
};

} // namespace detail

template <typename T> class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state)
        : m_state(std::move(state)) {}

    bool isValid() const { return m_state != nullptr; }
    bool isFinished() const { return m_state && m_state->finished; }
    bool isCancelled() const { return m_state && m_state->cancellation.isCancelled(); }
    void cancel() const {
        if (m_state) {
            m_state->cancellation.requestCancellation();
        }
    }

    // Runs `callback` when the task ends (at once when it already has).
    void onFinished(std::function<void()> callback) const {
        if (!m_state || m_state->finished) {
            callback();
            return;
        }
        m_state->continuations.push_back(std::move(callback));
    }

    // The error the task ended with, if any (null while running or after success).
    std::exception_ptr error() const { return m_state ? m_state->error : nullptr; }

    auto operator co_await() const {
        using Awaiter = detail::TaskAwaiter<T, T>;
        return Awaiter(m_state, Awaiter::Mode::ValueForwardingCancellation);
    }

    auto waitUntilFinished() const {
        using Awaiter = detail::TaskAwaiter<T, void>;
        return Awaiter(m_state, Awaiter::Mode::CompletionOnly);
    }

    friend bool operator==(const Task& a, const Task& b) { return a.m_state == b.m_state; }

private:
    friend class TaskScope;
    friend class TaskSlot;
    std::shared_ptr<detail::TaskState<T>> m_state;
};

namespace detail {
// Shared by the copies of one Resolver: when the last copy goes unsettled, the operation can
// never finish, and the waiter resumes with AbandonedOperationError.
template <typename T> struct ResolverLifetime {
    explicit ResolverLifetime(std::shared_ptr<CallbackOperationState<T>> s)
        : state(std::move(s)) {}
    ~ResolverLifetime() {
        if (isMainThread()) {
            // Resumed later, not here: this may run inside the destructor of whoever held
            // the resolver.
            abandon(state, false);
        } else {
            postToMainThread([state = state] { abandon(state, true); });
        }
    }
    static void abandon(const std::shared_ptr<CallbackOperationState<T>>& state, bool resumeNow) {
        if (state->settled) {
            return;
        }
        state->error = std::make_exception_ptr(AbandonedOperationError());
        state->settled = true;
        if (!state->starting && state->resumption) {
            resumeNow ? state->resumption->resumeNow() : state->resumption->resumeLater();
        }
    }
    std::shared_ptr<CallbackOperationState<T>> state;
};
} // namespace detail

// Settles one pending callback-based operation. Copyable; the first resolve or reject
// wins, and anything after that, or after the wait was cancelled, is ignored. When the last
// copy is destroyed unsettled, the wait ends with AbandonedOperationError (like a broken
// promise). Settle it on the main thread; copies may be carried and dropped anywhere.
template <typename T> class Resolver {
public:
    explicit Resolver(std::shared_ptr<detail::CallbackOperationState<T>> state)
        : m_state(state)
        , m_lifetime(std::make_shared<detail::ResolverLifetime<T>>(std::move(state))) {}

    template <typename... Args> void resolve(Args&&... args) const {
        if (m_state->settled) {
            return;
        }
        m_state->value.emplace(std::forward<Args>(args)...);
        settle();
    }

    void reject(std::exception_ptr error) const {
        if (m_state->settled) {
            return;
        }
        m_state->error = std::move(error);
        settle();
    }

    template <typename E> void fail(E error) const { reject(std::make_exception_ptr(std::move(error))); }

    bool isSettled() const { return m_state->settled; }

private:
    void settle() const {
        m_state->settled = true;
        if (!m_state->starting && m_state->resumption) {
            m_state->resumption->resumeNow();
        }
    }

    std::shared_ptr<detail::CallbackOperationState<T>> m_state;
    std::shared_ptr<detail::ResolverLifetime<T>> m_lifetime;
};

namespace detail {

template <typename T> class CallbackAwaiter {
public:
    CallbackAwaiter(std::function<void(Resolver<T>)> start, std::function<void()> onCancel)
        : m_start(std::move(start))
        , m_onCancel(std::move(onCancel)) {}

    bool await_ready() const { return false; }

    // Moved only before the wait begins (into a coroutine's parameters, say).
    CallbackAwaiter(CallbackAwaiter&&) = default;

    // Destroyed with its frame while it waits (the waiter was ended): the operation is aborted
    // as on cancellation, and whatever settles it later finds nobody to resume.
    ~CallbackAwaiter() {
        if (!m_waiter) {
            return;
        }
        m_registration.reset();
        m_state->resumption->forgetFrame();
        if (!m_state->settled) {
            m_state->settled = true;
            m_state->cancelled = true;
            if (m_onCancel) {
                m_onCancel();
            }
        }
    }

    template <typename P> bool await_suspend(std::coroutine_handle<P> handle) {
        if (endIfEnded(handle)) {
            return true;
        }
        auto token = handle.promise().cancellationToken();
        if (token.isCancelled()) {
            m_state->cancelled = true;
            return false;
        }
        m_state->resumption = std::make_shared<Resumption>(handle);
        m_state->starting = true;
        m_start(Resolver<T>(m_state));
        m_state->starting = false;
        if (handle.promise().state->ended) {
            // Ended while starting the operation: the frame goes now, aborting the operation.
            m_waiter = handle.promise().state.get();
            endIfEnded(handle);
            return true;
        }
        if (m_state->settled) {
            m_state->resumption->claim();
            return false;
        }
        m_registration = token.onCancel([state = m_state, onCancel = m_onCancel] {
            if (state->settled) {
                return;
            }
            state->settled = true;
            state->cancelled = true;
            if (onCancel) {
                onCancel();
            }
            state->resumption->resumeLater();
        });
        m_waiter = handle.promise().state.get();
        m_waiter->suspended = true;
        return true;
    }

    T await_resume() {
        m_registration.reset();
        if (m_waiter) {
            m_waiter->suspended = false;
            m_waiter = nullptr;
        }
        if (m_state->cancelled) {
            throw CancellationError();
        }
        if (m_state->error) {
            std::rethrow_exception(m_state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*m_state->value);
        }
    }

private:
    std::function<void(Resolver<T>)> m_start;
    std::function<void()> m_onCancel;
    std::shared_ptr<CallbackOperationState<T>> m_state = std::make_shared<CallbackOperationState<T>>();
    CancellationRegistration m_registration;
    // The waiting task, while suspended.
    TaskStateBase* m_waiter = nullptr;
};

struct CurrentCancellationAwaiter {
    bool await_ready() const { return false; }
    template <typename P> bool await_suspend(std::coroutine_handle<P> handle) {
        if (endIfEnded(handle)) {
            return true;
        }
        token = handle.promise().cancellationToken();
        return false;
    }
    CancellationToken await_resume() const { return token; }
    CancellationToken token;
};

} // namespace detail

// Turns a callback-based operation into something a task can wait for. `start` is called
// when the wait begins and settles the Resolver, now or later (on the main thread).
// `onCancel` aborts the operation when the waiting task is cancelled; the wait then ends
// with CancellationError whatever the operation does afterwards.
template <typename T>
detail::CallbackAwaiter<T> awaitCallback(std::function<void(Resolver<T>)> start,
                                         std::function<void()> onCancel = {}) {
    return detail::CallbackAwaiter<T>(std::move(start), std::move(onCancel));
}

// `co_await currentCancellationToken()` gives the running task's token without suspending.
inline detail::CurrentCancellationAwaiter currentCancellationToken() {
    return {};
}

// `co_await checkCancellation()` ends the running task with CancellationError when it
// has been cancelled, and does nothing otherwise.
inline auto checkCancellation() {
    struct Awaiter : detail::CurrentCancellationAwaiter {
        void await_resume() const { token.throwIfCancelled(); }
    };
    return Awaiter{};
}

// Lets `task` run on with nobody waiting for it. When it ends with a failure other than
// cancellation, the failure is logged as "⚠️ <label> failed: <description>".
template <typename T> void detach(const Task<T>& task, const QString& label) {
    task.onFinished([task, label] {
        if (task.error() && !isCancellation(task.error())) {
            detail::logDetachedFailure(label, task.error());
        }
    });
}

} // namespace mirelo
