"""The strategy module's estimates: start one, follow its job, cancel it."""

from web_host.http.messages import Refused, json_response


def probability(request):
    return json_response({"job": request.app.calculations.start("probability", request.body)}, 202)


def optimal_base_unit(request):
    return json_response(
        {"job": request.app.calculations.start("optimal_base_unit", request.body)}, 202
    )


def job(request):
    found = request.app.jobs.get(request.number("job_id"))
    if found is None:
        raise Refused(404, "No such job.")
    return json_response(found)


def cancel(request):
    job_id = request.number("job_id")
    if not request.app.calculations.cancel(job_id):
        raise Refused(409, "That estimate is not running.")
    return json_response({"job": request.app.jobs.get(job_id)}, 202)
