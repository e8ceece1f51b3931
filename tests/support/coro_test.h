#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace vexlor::test {

using namespace std::chrono_literals;

// Runs a task on the event loop until it ends or the deadline passes; rethrows its exception.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = 30s) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = 0;
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done) {
        QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) throw std::runtime_error("task did not finish before the deadline");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until the condition holds; false when the deadline passed first.
inline bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline = 10s) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    if (condition()) return true;
    poll.start();
    loop.exec();
    return condition();
}

// Lets queued deliveries of already published signals arrive.
inline void processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }

// Delivers every queued event posted so far (queued signals arrive in the order they were posted).
inline void drainQueued() {
    bool reached = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
    waitUntil([&] { return reached; });
}

} // namespace vexlor::test
