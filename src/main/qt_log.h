#pragma once
// Forwards Qt's messages (qDebug, qWarning, QML errors …) into our logging,
// under the target "qt" or "qt::<category>", with the text escaped like peer
// text. Install once, on the main thread, before the first window.

namespace logging {

void install_qt_log_forwarding();

}  // namespace logging
