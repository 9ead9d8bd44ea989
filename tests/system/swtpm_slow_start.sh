#!/bin/sh
# swtpm ($SWTPM_REAL) with each listen() and accept() it makes held back by
# 1.5 s under strace: the window between its control socket's path
# appearing and the socket taking connections, which a loaded machine opens
# by chance, held open on purpose. A client that connects as soon as the
# path exists is refused in it; tpm2.py's, which hands swtpm a socket that
# already listens, is not (and swtpm, given that socket, makes no listen()).
# A tracer killed outright lets its tracee run on: swtpm dies with strace.
exec strace -qq -f -o /dev/null -e trace=listen,accept,accept4 \
  -e inject=listen,accept,accept4:delay_enter=1500000 setpriv --pdeathsig KILL -- "$SWTPM_REAL" "$@"
