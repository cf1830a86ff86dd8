// The idle reference of scripts/idle-compare.sh: a bare GTK 3 window holding one WebKitGTK view of a page, and
// nothing else (no tray, no background loops, no command bridge). Usage: bare_window PAGE.html
#include <cstdio>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_window PAGE.html\n");
        return 2;
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[1], nullptr, &error);
    if (!uri) {
        std::fprintf(stderr, "bare_window: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    // The line the comparison script waits for, as the application prints when its window is shown.
    std::fprintf(stderr, "[bare] window shown\n");
    gtk_main();
    return 0;
}
