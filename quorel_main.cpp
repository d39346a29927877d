#include "quorel.hpp"
#include "qzGuiMain.hpp"
#include "qzMemory.hpp"

int main(int argc, char** argv)
{
    qzMemory::configure_allocator();  // before the first query; the benchmarks make the same call
    std::vector<std::string> args(argv, argv + argc);
    return quorel::run(args, {.effective_uid = {}, .gui_main = qzGuiMain::main});
}
