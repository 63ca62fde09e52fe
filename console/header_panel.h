// The header band: title, subtitle, the language button and the help button.
#pragma once

#include <QFrame>

class QPushButton;

namespace vn {

class HeaderPanel : public QFrame {
    Q_OBJECT
  public:
    explicit HeaderPanel(QWidget* parent = nullptr);
    QPushButton* languageButton() const { return m_languageButton; }
    QPushButton* helpButton() const { return m_helpButton; }

  signals:
    void languageRequested();
    void helpRequested();

  private:
    QPushButton* m_languageButton = nullptr;
    QPushButton* m_helpButton = nullptr;
};

}  // namespace vn
