// Program entry: one main window and the GUI event loop.
#include <QApplication>

#include "console/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto* window = new vn::VelmoraNuvessa();
    // Closing the window stops what runs, destroys it and so ends the loop.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    app.exec();
    return 0;
}
