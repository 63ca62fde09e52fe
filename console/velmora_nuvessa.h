// The console's main window: header, the two columns of sections, the status bar, and the
// control of the link (connect, monitor, meters, status). Its definitions live in one source
// file per panel.
#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/audio_device.h"
#include "link/audio_engine.h"
#include "stream/stream_server.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vn {

class VUMeter;

class VelmoraNuvessa : public QMainWindow {
    Q_OBJECT
  public:
    // No backend means the PortAudio devices of this machine.
    explicit VelmoraNuvessa(std::shared_ptr<AudioBackend> backend = nullptr);
    ~VelmoraNuvessa() override;

    // Style and content (main_window.cpp).
    void _setup_style();
    void _build();
    void _build_left(QWidget* parent);
    void _build_right(QWidget* parent);
    void _refresh_devices();
    static std::optional<int> _dev_idx(const QComboBox* combo);

    // On-air area and chat section (onair_panel.cpp, chat_panel.cpp).
    void _build_onair_panel(QFrame* parent);
    void _build_chat_panel(QWidget* parent, QMargins P);

    // Streaming output section (stream_panel.cpp).
    void _build_stream_section(QWidget* parent);
    void _on_mode_change();
    void _update_stream_url();
    void _refresh_stream_status();
    void _update_relay_url();

    // Connection control and status (connection_panel.cpp).
    void _toggle_monitor();
    void _toggle();
    void _connect();
    void _disconnect();
    void _on_relay_reached();
    void _on_connected();
    void _set_status(const QString& msg, bool error = false, bool idle = false);
    void _start_vu();
    void _vu_tick();  // one tick of the meter timer
    void _on_recv_toggle();
    void _on_close();

    // Where modal error dialogs go; tests set it to see title and text without a modal loop.
    std::function<void(const QString& title, const QString& text)> dialog_seam;

    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<StreamServer> _stream_srv;
    bool _active = false;
    std::optional<int> _vu_id;  // id of the pending meter tick

    // Connection and settings fields.
    QLineEdit* srv_ip = nullptr;
    QLineEdit* srv_port = nullptr;
    QLineEdit* room_var = nullptr;
    QButtonGroup* role_var = nullptr;  // button ids are the role codes
    QComboBox* br_var = nullptr;
    QComboBox* jitter_var = nullptr;
    QLabel* _codec_lbl = nullptr;

    // Transmission and reception.
    QComboBox* in_combo = nullptr;
    QComboBox* out_combo = nullptr;
    std::unique_ptr<VUMeter> vu_in;
    std::unique_ptr<VUMeter> vu_out;
    QPushButton* _refresh_btn = nullptr;
    QPushButton* _mon_btn = nullptr;
    QLabel* _mon_lbl = nullptr;
    QCheckBox* _recv_var = nullptr;
    QLabel* _recv_mode_lbl = nullptr;
    QLabel* buf_lbl = nullptr;

    // Places that the on-air panel and the chat fill.
    QFrame* _onair_frame = nullptr;
    QGroupBox* _chat_section = nullptr;

    // Streaming output section.
    QButtonGroup* mode_var = nullptr;  // 0 = Mode A, 1 = Mode B
    QLineEdit* stream_port_var = nullptr;
    QLabel* _stream_url_var = nullptr;
    QLabel* _relay_url_var = nullptr;
    QLabel* stream_status_lbl = nullptr;
    QWidget* _frm_ma = nullptr;
    QWidget* _frm_mb = nullptr;

    // Header and status bar.
    QPushButton* _lang_btn = nullptr;
    QPushButton* _help_btn = nullptr;
    QLabel* led = nullptr;
    QLabel* status_var = nullptr;
    QPushButton* btn = nullptr;

  protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    // Small builders shared by the panels.
    static int _chars(const QFont& font, int n);
    static void _fg(QWidget* w, const char* colour);
    static QLabel* _label(QWidget* parent, const QString& text, const char* colour,
                          const QFont& font);
    static QWidget* _row(QWidget* section, int above, int below);
    static QGroupBox* _section(QWidget* column, const QString& title, QMargins outer);
    static void _place(QWidget* column, QWidget* w, QMargins outer);
    static void _style_button(QPushButton* b, const char* bg, const char* active_bg, const char* fg,
                              const char* active_fg, int pad_x, int pad_y);

    void _show_error(const QString& title, const QString& text);
    void _install_hooks();
    void _stop_monitor_ui();
    void _fit_height();
    int _role() const;
    int _mode() const;

    QWidget* _content = nullptr;
    bool _fitted = false;         // the window has taken its first size
    std::uint64_t _link_gen = 0;  // counts links, so that late reports of an old one are dropped
    int _link_phase = 0;          // 0 connecting, 1 relay reached, 2 peer connected
};

}  // namespace vn
