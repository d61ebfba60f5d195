-- wrk script: POSTs the report in REPORT_FILE on every request.
local f = assert(io.open(os.getenv("REPORT_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
