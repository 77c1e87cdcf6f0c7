#pragma once
// What every window handle shares: loading its QML file from the module with the handle as an
// initial property, and weak handles that only upgrade on the thread that created the window.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <expected>
#include <memory>
#include <string>
#include <thread>

class QQmlEngine;

namespace ui {

// A weak handle: upgrading gives the object only while it exists and only on the thread that
// made the handle; on any other thread it gives nothing.
template <typename T>
class WeakHandle {
 public:
  WeakHandle() = default;
  explicit WeakHandle(T* object) : object_(object), thread_(std::this_thread::get_id()) {}
  T* upgrade() const {
    if (std::this_thread::get_id() != thread_) return nullptr;
    return object_.data();
  }

 private:
  QPointer<T> object_;
  std::thread::id thread_;
};

// Creates the QML window `file_name` of the module with the initial property "handle" set to
// `handle`. The engine is shared by every window of the program and made on first use. Fails when
// the font cannot be registered or the window cannot be created.
std::expected<QQuickWindow*, std::string> load_window(const QString& file_name, QObject* handle);

// The program's one QML engine for its windows.
QQmlEngine& shared_engine();

}  // namespace ui
