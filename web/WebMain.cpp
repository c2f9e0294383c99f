// The module's entry: the worker's script starts it once the page's first
// message has come, and it runs for as long as the page is open.

#include "WebFrontEnd.h"

int main()
{
    WebFrontEnd frontEnd;
    frontEnd.run();
    return 0;
}
