#include "app/CommandModules.h"
#include "lib/RunApp.h"

int main()
{
    Quill::run_app(Quill::register_all_commands);
}
