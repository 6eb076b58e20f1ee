document.body.textContent = 'UVIX License Updater';
