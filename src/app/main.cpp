#include "app/CommandModules.h"
#include "app/Setup.h"
#include "lib/RunApp.h"

int main()
{
    Quill::set_data_setup(Quill::setup_active_scope_and_database);
    Quill::run_app(Quill::register_all_commands);
}
