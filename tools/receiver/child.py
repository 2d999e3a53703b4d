"""One report's processing, in a child process of the receiver: reads the
report's record, works it out under the limits it was given and writes the
new record as result.json into its work folder. The receiver alone writes
the store."""
import json
import os
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from receiver import lifetime  # noqa: E402
from receiver.pool import RESULT  # noqa: E402
from receiver.processing import Settings, process  # noqa: E402
from receiver.stack import Lldb  # noqa: E402
from receiver.store import RECORD  # noqa: E402
from receiver.symbols import SymbolFolder  # noqa: E402


# Kept at the end of the processing's time for the record to be written:
# another lldb run is begun only when it fits before.
RESULT_MARGIN = 2.0


def limit(kind: int, value: int, grace: int = 0) -> None:
    """Lowers a limit to `value`, the hard one to `value + grace`."""
    _, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        value = min(value, hard)
        resource.setrlimit(kind, (value, hard))
    else:
        resource.setrlimit(kind, (value, value + grace))


def main() -> int:
    started = time.monotonic()
    job = json.loads(sys.argv[1])
    lifetime.die_with_parent(job["parent"])
    # lldb inherits these: the memory and processor time of the whole step.
    limit(resource.RLIMIT_DATA, int(job["memory_bytes"]))
    limit(resource.RLIMIT_CPU, max(1, int(job["seconds"]) + 1), grace=2)
    limit(resource.RLIMIT_CORE, 0)
    given = job["settings"]
    settings = Settings(symbols=SymbolFolder(Path(given["symbols"])) if given["symbols"] else None,
                        lldb=Lldb(given["lldb"], given["lldb_timeout"], given["lldb_attempts"],
                                  until=started + job["seconds"] - RESULT_MARGIN)
                        if given["lldb"] else None,
                        max_dump_bytes=given["max_dump_bytes"], keep_free_bytes=given["keep_free_bytes"])
    folder, work = Path(job["folder"]), Path(job["work"])
    record = json.loads((folder / RECORD).read_text(encoding="utf-8"))
    dump_work = work / "dump"
    dump_work.mkdir()
    result = process(folder, record, settings, dump_work)
    partial = work / (RESULT + ".part")
    partial.write_text(json.dumps(result, ensure_ascii=False), encoding="utf-8")
    os.replace(partial, work / RESULT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
