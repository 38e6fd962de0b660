"""Drives moto's Athena for end-to-end tests through its own HTTP API.

  transition ENDPOINT TIMES   executions advance one state per TIMES reads
  reset ENDPOINT              executions finish at once again (moto's default)
  results ENDPOINT REGION JSON  queue result sets (moto's "results" list)
"""
import json
import sys
import urllib.request


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as response:
        response.read()


def main():
    command, endpoint = sys.argv[1:3]
    if command == "transition":
        post(endpoint + "/moto-api/state-manager/set-transition",
             {"model_name": "athena::execution",
              "transition": {"progression": "manual", "times": int(sys.argv[3])}})
    elif command == "reset":
        post(endpoint + "/moto-api/state-manager/unset-transition", {"model_name": "athena::execution"})
    elif command == "results":
        # The account moto files local credentials under is its default one;
        # queue for the local account as well in case it maps them there.
        for account in ("123456789012", "000000000000"):
            post(endpoint + "/moto-api/static/athena/query-results",
                 {"account_id": account, "region": sys.argv[3], "results": json.loads(sys.argv[4])})
    else:
        sys.exit("unknown command " + command)
    print("ok")


if __name__ == "__main__":
    main()
