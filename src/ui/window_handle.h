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

// What the window handles share: the window they own and the helpers behind their properties
// and callback installers.
class WindowHandle : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~WindowHandle() override { destroy_window(); }
  QQuickWindow* window() const { return window_; }

 protected:
  // Each handle type calls this from its own destructor, so that the window's bindings never
  // see a handle whose members are already gone.
  void destroy_window() {
    if (window_) delete window_.data();
  }
  // Builds handle type H with its window from the module file `file_name`.
  template <typename H>
  static std::expected<std::unique_ptr<H>, std::string> create_handle(const QString& file_name) {
    auto handle = std::make_unique<H>();
    auto window = load_window(file_name, handle.get());
    if (!window) return std::unexpected(window.error());
    handle->window_ = *window;
    return handle;
  }
  // Writes a property and announces it when it changed.
  template <typename Self, typename T, typename V>
  void assign(T& field, const V& v, void (Self::*changed)()) {
    if (field == v) return;
    field = v;
    emit(static_cast<Self*>(this)->*changed)();
  }
  // Replaces the handler connected to `signal`; an empty handler only disconnects.
  template <typename Signal, typename F>
  void install(Signal signal, QMetaObject::Connection& slot, F f) {
    QObject::disconnect(slot);
    slot = f ? connect(static_cast<typename QtPrivate::FunctionPointer<Signal>::Object*>(this), signal, this,
                       std::move(f))
             : QMetaObject::Connection();
  }

  QPointer<QQuickWindow> window_;
};

}  // namespace ui
