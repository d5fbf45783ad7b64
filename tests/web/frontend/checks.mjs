// The checks of a browser run: each printed as it is judged ("ok:" or
// "FAIL:"), the failures kept so the run can end with exit status 1.
export const failures = [];

export function check(condition, message) {
    if (!condition) {
        failures.push(message);
        console.log(`FAIL: ${message}`);
    } else {
        console.log(`ok: ${message}`);
    }
}

// Runs `main` and ends the process with status 1 when a check failed or
// `main` threw.
export function runChecks(main) {
    main().then(() => {
        if (failures.length > 0) {
            console.log(`${failures.length} check(s) failed`);
            process.exit(1);
        }
    }).catch((error) => {
        console.log(`FAIL: ${error.stack || error}`);
        process.exit(1);
    });
}
