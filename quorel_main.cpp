#include "quorel.hpp"
#include "qzGuiMain.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return quorel::run(args, {.effective_uid = {}, .gui_main = qzGuiMain::main});
}
