#include "app/CommandModules.h"
#include "app/Setup.h"
#include "lib/RunApp.h"

int main()
{
    Quill::run_app({ Quill::application_features(), Quill::setup_active_scope_and_database });
}
