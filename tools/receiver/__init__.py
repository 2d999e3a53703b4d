"""The report receiver for integrators: takes the uploads that reporter.exe
sends, stores each report before anything else happens to it, then works out
every thread's stack with lldb and shows the reports on pages.

Modules: `upload` (the multipart body and the archive check), `report_name`
(report names as reporter.exe composes them), `store` (report folders and
their records), `index` (what the pages and the start read of them,
in SQLite), `symbol_files` (the keys of PE and PDB files and the store's
layout), `symbols` (finding a module's files in the integrator's store or
folder of builds), `filing` (filing files into the store, for
`add_symbols`, the tool, and POST /symbols), `stack` (lldb and what its
output means), `processing` (what is done to a stored report), `pool`
and `child` (the child processes that do it, under limits), `lifetime`
(children that end with their parent), `credentials` (the upload and the
operator role), `connections` (how many, how long, which goes first),
`escaping` (texts from outside on the terminal and in requests.log),
`pages` and `charts` (HTML and inline SVG), `server` (HTTP, on aiohttp) and
`options` (the command line)."""
